/*
 * Runs the camera from the command line: options are parsed, the clip and then the optional sound
 * are loaded, and both go to RunCamera; bad options exit with 2, a file that fails to load with 1.
 */
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/testcam/camera.h"
#include "tools/testcam/media.h"
#include "tools/testcam/options.h"

int main(int argc, char** argv) {
  using namespace vistrel::testcam;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = ParseOptions(args);
  if (!opts) {
    std::cerr << "vistrel-testcam: " << opts.error().Message() << "\n\n" << Usage();
    return 2;
  }
  if (opts->help) {
    std::cout << Usage();
    return 0;
  }
  // Stays in main's frame for the whole run, because its access units are views into its own data.
  Clip clip;
  if (auto st = LoadClip(opts->clip, clip); !st) {
    std::cerr << "vistrel-testcam: " << st.error().Message() << "\n";
    return 1;
  }
  AudioClip audio;
  if (!opts->audio.empty()) {
    if (auto st = LoadAudio(opts->audio, opts->audioCodec, opts->audioRate, audio); !st) {
      std::cerr << "vistrel-testcam: " << st.error().Message() << "\n";
      return 1;
    }
  }
  return RunCamera(*opts, clip, audio);
}
