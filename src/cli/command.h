#pragma once
// A small command-line parser with subcommands, long flags, generated help
// and shell completion. Its messages and layout are the ones users of
// classic Go-style tools already know ("unknown flag: --x", "Error: ..."
// followed by the usage), which is why it is ours and not a general C++
// argument library: none of those reproduces these texts exactly.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"

namespace vistrel::cli {

// One long flag bound to a variable owned by the caller.
struct Flag {
  std::string Name;
  char Shorthand = 0;
  std::string Usage;
  // Value type as shown in the usage; empty for booleans.
  std::string TypeName;
  bool IsBool = false;
  // The default as text, and whether it is the type's zero value (then the
  // usage does not show it).
  std::string DefValue;
  bool DefIsZero = false;
  bool QuoteDefault = false;
  // Words offered when completing this flag's value.
  std::vector<std::string> Completions;
  // The value is a file name: the shell offers files.
  bool CompleteFiles = false;
  std::function<base::Status(std::string_view)> set;
  bool changed = false;
};

// The flags of a mutually exclusive group that were given together, as the
// typed detail of that refusal.
struct FlagsTogether : base::ErrorDetail {
  std::vector<std::string> Names;
  explicit FlagsTogether(std::vector<std::string> names) : Names(std::move(names)) {}
};

class Command {
 public:
  using Action = std::function<base::Status(const std::vector<std::string>& args)>;

  Command(std::string use, std::string shortText, std::string longText = {}, Action run = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  const std::string& Short() const { return short_; }
  // "vistrel version" for the version subcommand.
  std::string CommandPath() const;
  bool Hidden = false;

  Flag& StringVar(std::string* p, std::string name, std::string usage);
  Flag& BoolVar(bool* p, std::string name, std::string usage);
  Flag& DurationVar(base::Duration* p, std::string name, std::string usage);
  Flag& Int64Var(std::int64_t* p, std::string name, std::string usage);
  // A flag whose value `set` takes as typed; `typeName` is shown in the usage.
  Flag& FuncVar(std::string name, std::string typeName, std::string usage,
                std::function<base::Status(std::string_view)> set);
  void MarkRequired(std::string name) { required_.push_back(std::move(name)); }
  // Adds --version (and -v when no flag has it) to this root; the flag
  // prints with `print`, as a version subcommand would, and wins over
  // every check but --help.
  void SetVersion(std::function<void(std::ostream&)> print) { version_ = std::move(print); }
  // At most one flag of the group may be given.
  void MarkFlagsMutuallyExclusive(std::vector<std::string> names) {
    exclusive_.push_back(std::move(names));
  }

  Command& AddCommand(std::unique_ptr<Command> child);
  Command* FindChild(std::string_view name) const;
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Flag>>& Flags() const { return flags_; }
  Flag* FindFlag(std::string_view name) const;
  Flag* FindShorthand(char c) const;

  std::string UsageString() const;
  std::string HelpString() const;

  // Parses `args` (without the program name), runs the command they name
  // and prints help and errors the way users expect. On the root only; the
  // returned error has already been printed.
  base::Status Execute(const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err);

  // Where help and generated scripts go while Execute runs (the root's
  // streams).
  std::ostream& Out() const;

  // Lets the completion subcommand skip flag parsing for its raw words.
  bool DisableFlagParsing = false;

  // Written before each "Error: " line on the root, for instance the syslog
  // priority "<3>" when standard error is the journal, so that a refused
  // command line is found among the errors.
  std::string ErrorPrefix;

 private:
  friend struct Parser;
  Flag& addFlag(std::unique_ptr<Flag> f);
  void ensureDefaults();

  std::string use_, short_, long_;
  Action run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> required_;
  std::vector<std::vector<std::string>> exclusive_;
  bool helpFlag_ = false;
  std::function<void(std::ostream&)> version_;
  bool versionFlag_ = false;
  std::ostream* out_ = nullptr;
  bool defaultsAdded_ = false;
};

// Value syntax of the flags, exposed for tests.
base::Result<bool> parseBool(std::string_view text);
base::Result<std::int64_t> parseInt64(std::string_view text);

// Names of `cmd`'s visible subcommands close to `typed`, in the form that
// follows "unknown command ..."; empty when none is close.
std::string suggestionsFor(const Command& cmd, std::string_view typed);

// Candidates for completing the last word of `words` (words after the
// program name), one "value\tdescription" per entry.
// When the word is a file name the last entry is kCompleteFiles instead of
// a candidate: the scripts then offer files the shell's own way.
std::vector<std::string> completionsFor(Command& root, const std::vector<std::string>& words);
inline constexpr std::string_view kCompleteFiles = ":files";

// The "completion" subcommand with one child per shell, and the hidden
// subcommand the scripts call.
std::unique_ptr<Command> newCompletionCmd(Command& root);
std::unique_ptr<Command> newCompleteCmd(Command& root);
std::string completionScript(std::string_view shell, std::string_view program);

}  // namespace vistrel::cli
