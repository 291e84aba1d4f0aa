#pragma once
// Sets the TZ environment variable for a test's scope and restores it, for
// code that writes local times.

#include <cstdlib>
#include <ctime>
#include <string>

namespace vistrel::testsupport {

class TZ {
 public:
  explicit TZ(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TZ() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  TZ(const TZ&) = delete;
  TZ& operator=(const TZ&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace vistrel::testsupport
