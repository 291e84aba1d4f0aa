/*
 * Declares flags on a tree of commands and turns one argument list into a call of one command's
 * action. A flag carries a setter, usually one that writes straight into the caller's variable, so
 * an action finds its options there and receives the positional words. Execute drives it all: it
 * adds the default flags and subcommands, walks down to the named command, parses the remaining
 * words against that command's own flags, answers help and version, checks required and exclusive
 * flags, then runs the action. Usage text is built from the same tree.
 */
#include "src/cli/command.h"

#include <algorithm>
#include <climits>
#include <ostream>
#include <sstream>

#include "lib/base/quote.h"
#include "lib/base/strings.h"

namespace vistrel::cli {

namespace {

// Edit distance with insert, delete and substitute at cost 1, kept in one row instead of a table:
// before pass i, row[j] is the distance from the first i - 1 characters of a to the first j of b.
// "stat" to "status" gives 2.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The next column needs the old row[j] as its diagonal, so it is saved before being
      // overwritten.
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

base::Error unknownCommand(const Command& cmd, std::string_view word) {
  return base::Error("unknown command " + base::Quote(word) + " for " +
                     base::Quote(cmd.CommandPath()) + suggestionsFor(cmd, word));
}

constexpr const char* kNotADuration = "not a duration (for example 10s, 500ms, 1m30s)";

}  // namespace

// Only these exact spellings count; "yes" or "tRUE" is refused.
base::Result<bool> parseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return base::Fail("not true or false");
}

// Takes an optional sign, then a prefix that picks the base: 0x, 0o, 0b, or a bare leading 0 for
// octal. So "0x1F" gives 31, "010" gives 8, and "08" is refused because 8 is no octal digit.
base::Result<std::int64_t> parseInt64(std::string_view text) {
  auto syntax = [] { return base::Fail("not a whole number"); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A lone "0" must stay decimal: stripped as an octal marker, it would leave nothing to parse.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X, 0O and 0B work as well.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Catches an empty text, a lone sign and a prefix without digits, such as "0x".
  if (s.empty()) return syntax();
  // Accumulate as unsigned so that the most negative value is reachable.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(INT64_MAX) + 1 : INT64_MAX;
  unsigned long long v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return syntax();
    if (d >= base) return syntax();
    // Dividing the limit tests v * base + d against it without overflowing. In base 10 with limit
    // 9223372036854775807, v = 922337203685477580 still accepts d = 7 but not d = 8. The scan goes
    // on after an overflow, so a bad character further on is still reported as a syntax error.
    if (!overflow && v > (limit - d) / base) overflow = true;
    if (!overflow) v = v * base + d;
  }
  if (overflow) {
    return base::Fail("out of range (a whole number from -9223372036854775808 to 9223372036854775807)");
  }
  // The magnitude 2^63 has no positive signed form, so it maps straight to INT64_MIN instead of
  // being negated.
  if (negative) return v == limit ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::string suggestionsFor(const Command& cmd, std::string_view typed) {
  std::string found;
  const std::string t = base::AsciiLowerString(typed);
  for (const auto& c : cmd.Children()) {
    if (c->Hidden) continue;
    const std::string name = base::AsciiLowerString(c->Name());
    // Distance 2 covers two swapped letters: "versoin" is 2 away from "version". The prefix rule
    // adds words cut short, such as "comp" for "completion"; an empty word is a prefix of every
    // name, hence the check.
    if (levenshtein(t, name) <= 2 || (!t.empty() && name.starts_with(t))) {
      found += "\t" + c->Name() + "\n";
    }
  }
  return found.empty() ? "" : "\n\nDid you mean this?\n" + found;
}

Command::Command(std::string use, std::string shortText, std::string longText, Action run)
    : use_(std::move(use)),
      short_(std::move(shortText)),
      long_(std::move(longText)),
      run_(std::move(run)) {}

// Without a space find returns npos, and substr then takes the whole string.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

// Flags are held by pointer, so the returned reference stays valid when flags_ grows with later
// additions.
Flag& Command::addFlag(std::unique_ptr<Flag> f) {
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// The value *p holds at this moment becomes the default shown in the usage, so set it before
// registering. The setter keeps the raw pointer, so the variable must outlive any parsing.
Flag& Command::StringVar(std::string* p, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  f->Usage = std::move(usage);
  f->TypeName = "string";
  f->DefValue = *p;
  f->DefIsZero = p->empty();
  f->QuoteDefault = true;
  f->set = [p](std::string_view v) -> base::Status {
    *p = std::string(v);
    return {};
  };
  return addFlag(std::move(f));
}

// TypeName stays empty, so the usage shows no value type, and IsBool lets the flag stand without a
// value.
Flag& Command::BoolVar(bool* p, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  f->Usage = std::move(usage);
  f->IsBool = true;
  f->DefValue = *p ? "true" : "false";
  f->DefIsZero = !*p;
  f->set = [p](std::string_view v) -> base::Status {
    auto b = parseBool(v);
    if (!b) return base::Fail(b.error());
    *p = *b;
    return {};
  };
  return addFlag(std::move(f));
}

Flag& Command::DurationVar(base::Duration* p, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  f->Usage = std::move(usage);
  f->TypeName = "duration";
  f->DefValue = base::FormatDuration(*p);
  f->DefIsZero = p->count() == 0;
  f->set = [p](std::string_view v) -> base::Status {
    auto d = base::ParseDuration(v);
    // The parser's own error goes along beneath the friendlier text. On failure *p keeps the value
    // it had.
    if (!d) return base::Fail(base::Error(kNotADuration, d.error()));
    *p = *d;
    return {};
  };
  return addFlag(std::move(f));
}

Flag& Command::Int64Var(std::int64_t* p, std::string name, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  f->Usage = std::move(usage);
  f->TypeName = "int";
  f->DefValue = std::to_string(*p);
  f->DefIsZero = *p == 0;
  f->set = [p](std::string_view v) -> base::Status {
    auto n = parseInt64(v);
    if (!n) return base::Fail(n.error());
    *p = *n;
    return {};
  };
  return addFlag(std::move(f));
}

// There is no variable to read a default from, so DefIsZero is set to keep the usage from showing
// one.
Flag& Command::FuncVar(std::string name, std::string typeName, std::string usage,
                       std::function<base::Status(std::string_view)> set) {
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  f->Usage = std::move(usage);
  f->TypeName = std::move(typeName);
  f->DefIsZero = true;
  f->set = std::move(set);
  return addFlag(std::move(f));
}

// The parent pointer is what CommandPath and Out climb, and what marks a command as not the root.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Matches the exact name, case included, and finds hidden children too.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

Flag* Command::FindFlag(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name == name) return f.get();
  }
  return nullptr;
}

Flag* Command::FindShorthand(char c) const {
  for (const auto& f : flags_) {
    // A Shorthand of 0 means the flag has none; without the first test, looking up a zero
    // character would match such flags.
    if (f->Shorthand != 0 && f->Shorthand == c) return f.get();
  }
  return nullptr;
}

// Adds what the program did not define itself: an existing command or flag of the same name is
// left in place. The guard makes a repeated call harmless, as a second round could not replace the
// setters anyway.
void Command::ensureDefaults() {
  if (defaultsAdded_) return;
  defaultsAdded_ = true;
  // Only a root that already has subcommands gets these; a program without any stays a single
  // command.
  if (parent_ == nullptr && !children_.empty()) {
    if (!FindChild("help")) {
      auto help = std::make_unique<Command>(
          "help [command]", "Help about any command",
          "Help provides help for any command in the application.\n"
          "Simply type " + Name() + " help [path to command] for full details.");
      // Follows the words down the tree, so "help completion" prints the help of that child. An
      // unknown topic prints the root's usage and still counts as success.
      help->run_ = [this](const std::vector<std::string>& args) -> base::Status {
        const Command* target = this;
        for (const auto& a : args) {
          const Command* next = target->FindChild(a);
          if (next == nullptr) {
            Out() << "Unknown help topic [`" << a << "`]\n" << UsageString();
            return {};
          }
          target = next;
        }
        Out() << target->HelpString();
        return {};
      };
      AddCommand(std::move(help));
    }
    if (!FindChild("completion")) AddCommand(newCompletionCmd(*this));
    if (!FindChild("__complete")) AddCommand(newCompleteCmd(*this));
  }
  if (version_ && !FindFlag("version")) {
    auto f = std::make_unique<Flag>();
    f->Name = "version";
    // A flag of the program that already uses -v keeps it; --version then has only its long form.
    if (FindShorthand('v') == nullptr) f->Shorthand = 'v';
    f->Usage = "version for " + Name();
    f->IsBool = true;
    f->DefValue = "false";
    f->DefIsZero = true;
    f->Completions = {"true", "false"};
    f->set = [this](std::string_view v) -> base::Status {
      auto b = parseBool(v);
      if (!b) return base::Fail(b.error());
      versionFlag_ = *b;
      return {};
    };
    addFlag(std::move(f));
  }
  if (!FindFlag("help")) {
    auto f = std::make_unique<Flag>();
    f->Name = "help";
    f->Shorthand = 'h';
    f->Usage = "help for " + Name();
    f->IsBool = true;
    f->DefValue = "false";
    f->DefIsZero = true;
    f->set = [this](std::string_view v) -> base::Status {
      auto b = parseBool(v);
      if (!b) return base::Fail(b.error());
      helpFlag_ = *b;
      return {};
    };
    addFlag(std::move(f));
  }
  // Comes last so that the subcommands added above get their own --help as well.
  for (auto& c : children_) c->ensureDefaults();
}

// Only the root's out_ is ever set, by Execute, and it is null before that; so this climbs to the
// root and must not be called earlier.
std::ostream& Command::Out() const {
  const Command* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  return *root->out_;
}

// Builds the text from blocks that each begin with their own line breaks, so an absent block
// leaves no gap. Hidden subcommands are left out, and a command with only hidden ones looks as if
// it had none.
std::string Command::UsageString() const {
  std::ostringstream o;
  std::vector<const Command*> visible;
  for (const auto& c : children_) {
    if (!c->Hidden) visible.push_back(c.get());
  }
  std::sort(visible.begin(), visible.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });

  o << "Usage:";
  // A command without an action cannot be run by itself, so it gets no use line, only the
  // "[command]" form below.
  if (run_) {
    std::string useLine = parent_ ? parent_->CommandPath() + " " + use_ : use_;
    if (!flags_.empty() && useLine.find("[flags]") == std::string::npos) useLine += " [flags]";
    o << "\n  " << useLine;
  }
  if (!visible.empty()) o << "\n  " << CommandPath() << " [command]";

  if (!visible.empty()) {
    // The name column is at least 11 wide and grows to the longest name; the extra space below
    // keeps even that name apart from its text.
    size_t pad = 11;
    for (const Command* c : visible) pad = std::max(pad, c->Name().size());
    o << "\n\nAvailable Commands:";
    for (const Command* c : visible) {
      o << "\n  " << c->Name() << std::string(pad - c->Name().size() + 1, ' ') << c->short_;
    }
  }

  if (!flags_.empty()) {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(f.get());
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
    std::vector<std::pair<std::string, std::string>> rows;
    size_t width = 0;
    for (const Flag* f : sorted) {
      // Both forms put "--" at the same column: "  -h, --help" and "      --port" each have six
      // characters before it.
      std::string left = f->Shorthand ? std::string("  -") + f->Shorthand + ", --" + f->Name
                                      : "      --" + f->Name;
      if (!f->TypeName.empty()) left += " " + f->TypeName;
      std::string right = f->Usage;
      // Zero defaults say nothing useful and are omitted; string defaults are quoted, so their
      // spaces can be seen.
      if (!f->DefIsZero) {
        right += " (default " + (f->QuoteDefault ? base::Quote(f->DefValue) : f->DefValue) + ")";
      }
      width = std::max(width, left.size());
      rows.emplace_back(std::move(left), std::move(right));
    }
    // The left column is padded to the widest entry plus three spaces, which is why all rows are
    // collected first.
    o << "\n\nFlags:";
    for (const auto& [left, right] : rows) {
      o << "\n" << left << std::string(width - left.size() + 3, ' ') << right;
    }
  }

  if (!visible.empty()) {
    o << "\n\nUse \"" << CommandPath() << " [command] --help\" for more information about a command.";
  }
  o << "\n";
  return o.str();
}

std::string Command::HelpString() const {
  // The short text stands in when there is no long one; trailing blanks are cut so that exactly
  // one empty line precedes the usage.
  std::string text(base::TrimRight(long_.empty() ? short_ : long_, " \n\t"));
  return text.empty() ? UsageString() : text + "\n\n" + UsageString();
}

// Flag parsing for one command: words in, positional words out.
struct Parser {
  Command& cmd;

  base::Status setFlag(Flag& f, std::string_view value, std::string_view shownName) {
    if (auto st = f.set(value); !st) {
      // Keeps the reason in the chain, so its typed details stay reachable.
      return base::Fail(base::Error("invalid argument " + base::Quote(value) + " for " +
                                        base::Quote(shownName) + " flag: " + st.error().Message(),
                                    st.error()));
    }
    // Set only after the value was accepted. The required and exclusive checks in Execute go by
    // this mark, not by the value, so giving a flag its default still counts as giving it.
    f.changed = true;
    return {};
  }

  // Applies flags from left to right and stops at the first error, so flags before it have already
  // written their variables. A repeated flag calls its setter again; for the plain variable flags
  // the last value wins.
  base::Result<std::vector<std::string>> parse(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      // A lone "-" and an empty word are positional, not flags.
      if (s.size() < 2 || s[0] != '-') {
        positional.push_back(s);
        continue;
      }
      // Everything after "--" is positional, even words that start with a dash.
      if (s == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      if (s[1] == '-') {
        std::string_view body = std::string_view(s).substr(2);
        if (body.empty() || body[0] == '-' || body[0] == '=') {
          return base::Fail("bad flag syntax: " + s);
        }
        const size_t eq = body.find('=');
        // Without "=" eq is npos, and substr yields the whole body as the name.
        const std::string_view name = body.substr(0, eq);
        Flag* f = cmd.FindFlag(name);
        if (f == nullptr) return base::Fail("unknown flag: --" + std::string(name));
        base::Status st;
        // The order matters: "--x=v" works for every type, a boolean never takes the next word,
        // and other flags take it whatever it looks like, so a value such as -5 gets through.
        if (eq != std::string_view::npos) {
          st = setFlag(*f, body.substr(eq + 1), "--" + f->Name);
        } else if (f->IsBool) {
          st = setFlag(*f, "true", "--" + f->Name);
        } else if (i + 1 < args.size()) {
          st = setFlag(*f, args[++i], "--" + f->Name);
        } else {
          return base::Fail("flag needs an argument: " + s);
        }
        if (!st) return base::Fail(st.error());
        continue;
      }
      // One or more one-letter flags: -h, -h=false.
      std::string_view shorts = std::string_view(s).substr(1);
      // Each pass handles one letter, and a flag that takes a value uses up the rest. "-vh" sets
      // two booleans, while for an integer flag n "-n5", "-n=5" and "-n 5" all give 5.
      while (!shorts.empty()) {
        const char c = shorts[0];
        Flag* f = cmd.FindShorthand(c);
        if (f == nullptr) {
          return base::Fail(std::string("unknown shorthand flag: '") + c + "' in " + s);
        }
        const std::string shown = std::string("-") + c + ", --" + f->Name;
        base::Status st;
        if (shorts.size() > 2 && shorts[1] == '=') {
          st = setFlag(*f, shorts.substr(2), shown);
          shorts = {};
        } else if (f->IsBool) {
          st = setFlag(*f, "true", shown);
          shorts.remove_prefix(1);
        } else if (shorts.size() > 1) {
          st = setFlag(*f, shorts.substr(1), shown);
          shorts = {};
        } else if (i + 1 < args.size()) {
          st = setFlag(*f, args[++i], shown);
          shorts = {};
        } else {
          return base::Fail(std::string("flag needs an argument: '") + c + "' in " + s);
        }
        if (!st) return base::Fail(st.error());
      }
    }
    return positional;
  }

  // Positions of the words that could name subcommands: everything that is
  // neither a flag nor the value of a flag that takes one. An unknown flag is
  // assumed to take a value, so that its value is not mistaken for a command.
  std::vector<size_t> nonFlagWords(const std::vector<std::string>& args) const {
    // Keeps indexes rather than words, so that findCommand can erase the right entry even when the
    // same text occurs twice.
    std::vector<size_t> words;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      if (s == "--") break;
      if (s.starts_with("--")) {
        if (s.find('=') != std::string::npos) continue;
        Flag* f = cmd.FindFlag(std::string_view(s).substr(2));
        if (f == nullptr || !f->IsBool) ++i;
      } else if (s.starts_with("-") && s.size() > 1) {
        // Words such as "-n=5", "-n5" or "-vh" are taken as complete, so the word after them is
        // not skipped.
        if (s.find('=') != std::string::npos || s.size() != 2) continue;
        Flag* f = cmd.FindShorthand(s[1]);
        if (f == nullptr || !f->IsBool) ++i;
      } else if (!s.empty()) {
        words.push_back(i);
      }
    }
    return words;
  }
};

// Walks down the subcommands named on the line; returns the command and the
// words left for it.
static std::pair<Command*, std::vector<std::string>> findCommand(
    Command& root, std::vector<std::string> args) {
  // Goes one level deeper per round and looks only at the first word that is not a flag; if that
  // names no child, it stays in the list for the current command to judge.
  Command* cmd = &root;
  while (!cmd->DisableFlagParsing) {
    const auto words = Parser{*cmd}.nonFlagWords(args);
    if (words.empty()) break;
    Command* next = cmd->FindChild(args[words.front()]);
    if (next == nullptr) break;
    // Only the command's name is removed. Flags written before it stay and are parsed by the
    // child: "-h version" ends at version with "-h" left, and prints the help of version.
    args.erase(args.begin() + static_cast<long>(words.front()));
    cmd = next;
  }
  return {cmd, std::move(args)};
}

base::Status Command::Execute(const std::vector<std::string>& args, std::ostream& out,
                              std::ostream& err) {
  out_ = &out;
  // Must run before the walk: until --help and -h exist as booleans, "-h version" would treat
  // version as the value of an unknown flag.
  ensureDefaults();

  auto [cmd, rest] = findCommand(*this, args);

  // A stray word at the root is most likely a mistyped subcommand or the
  // value of a boolean flag written apart from it ("--reconnect false").
  auto strayWord = [&](std::string_view word) -> base::Status {
    base::Error e = unknownCommand(*cmd, word);
    err << ErrorPrefix << "Error: " << e.Message() << "\n";
    err << "Run '" << cmd->CommandPath() << " --help' for usage.\n";
    return base::Fail(e);
  };
  // Unlike a stray word, which gets a one-line hint, other errors are followed by the full usage
  // of the command they concern.
  auto fail = [&](const base::Error& e) -> base::Status {
    err << ErrorPrefix << "Error: " << e.Message() << "\n" << cmd->UsageString() << "\n";
    return base::Fail(e);
  };

  // Such a command receives its words untouched, "-h" and "--" included, and none of the checks
  // below apply.
  if (cmd->DisableFlagParsing) return cmd->run_(rest);

  // Done before parsing, so "versoin --x" is reported as an unknown command with a suggestion and
  // not as an unknown flag --x. Subcommands skip this: their positional words go to their action.
  if (cmd->parent_ == nullptr && !cmd->children_.empty()) {
    const auto words = Parser{*cmd}.nonFlagWords(rest);
    if (!words.empty()) return strayWord(rest[words.front()]);
  }

  auto positional = Parser{*cmd}.parse(rest);
  if (!positional) return fail(positional.error());

  // A command with no action, being only a parent for others, answers with its help and succeeds.
  // Help comes before version, so it wins when both are given.
  if (cmd->helpFlag_ || !cmd->run_) {
    out << cmd->HelpString();
    return {};
  }
  // Like help, it asks about the program, not for a run: the run's
  // required flags are not wanted.
  if (cmd->versionFlag_) {
    cmd->version_(out);
    return {};
  }
  // The root takes no positional words; some can still arrive after "--".
  if (cmd->parent_ == nullptr && !positional->empty()) return strayWord(positional->front());

  // All missing flags are gathered, so one message names them all. A required name that has no
  // flag is passed over.
  std::vector<std::string> missing;
  for (const auto& name : cmd->required_) {
    Flag* f = cmd->FindFlag(name);
    if (f != nullptr && !f->changed) missing.push_back(name);
  }
  if (!missing.empty()) {
    std::string list;
    // The separator carries the inner quotes and the message the outer ones: a and b come out as
    // "a", "b".
    for (const auto& m : missing) list += (list.empty() ? "" : "\", \"") + m;
    return fail(base::Error("required flag(s) \"" + list + "\" not set"));
  }
  // Counts the flags given in each group; one or none is fine. The first group with two or more
  // ends the run, and later groups are not looked at.
  for (const auto& group : cmd->exclusive_) {
    std::vector<std::string> set;
    for (const auto& name : group) {
      if (Flag* f = cmd->FindFlag(name); f != nullptr && f->changed) set.push_back(name);
    }
    if (set.size() < 2) continue;
    auto list = [](const std::vector<std::string>& names) {
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
      return "[" + joined + "]";
    };
    // The message lists the whole group and then the flags given; the latter also travel as
    // FlagsTogether, so a caller can read the names without taking the text apart.
    return fail(base::Error("if any flags in the group " + list(group) +
                                " are set none of the others can be; " + list(set) + " were all set",
                            std::nullopt, std::make_shared<FlagsTogether>(set)));
  }

  // An error from the action is printed like a parse error, with the usage after it.
  if (auto st = cmd->run_(*positional); !st) return fail(st.error());
  return {};
}

}  // namespace vistrel::cli
