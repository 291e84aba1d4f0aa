// Shell completion: each script hands the words typed so far to the hidden
// "__complete" subcommand and offers what it prints, so the knowledge of
// flags and subcommands lives in the program and never goes stale in the
// scripts.

#include <algorithm>
#include <ostream>

#include "src/cli/command.h"

namespace vistrel::cli {

namespace {

// @P@ and @F@ are filled in by fill(). For "--transport=t" Bash supplies "--transport", "=" and
// "t". The loop joins them again, so cur is "--transport=t", bashcur is "t" and prefix is
// "--transport=". That prefix is cut from each candidate, because Bash replaces only its own last
// word: "--transport=tcp" must be offered as "tcp".
constexpr std::string_view kBash = R"BASH(# bash completion for @P@
# Load it with: source <(@P@ completion bash)
_@F@_complete() {
    # Bash splits "--flag=value" at "="; join it back so the program sees
    # the words the user typed.
    local -a words=()
    local i w joined=0
    for ((i = 1; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == "=" && ${#words[@]} -gt 0 ]]; then
            words[-1]+="="
            joined=1
        elif ((joined)); then
            words[-1]+=$w
            joined=0
        else
            words+=("$w")
        fi
    done
    ((${#words[@]})) || words=("")
    local cur=${words[-1]} bashcur=${COMP_WORDS[COMP_CWORD]}
    local prefix=${cur:0:${#cur}-${#bashcur}}
    local out line cand
    out=$("${COMP_WORDS[0]}" __complete "${words[@]}" 2>/dev/null) || return 0
    COMPREPLY=()
    if [[ $out == ":files" || $out == *$'\n:files' ]]; then
        # A file name is wanted: the shell's own file names, directories
        # marked and names quoted as usual.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$bashcur")
        return 0
    fi
    while IFS= read -r line; do
        cand=${line%%$'\t'*}
        [[ -n $cand ]] && COMPREPLY+=("${cand#"$prefix"}")
    done <<<"$out"
    return 0
}
complete -F _@F@_complete @P@
)BASH";

// Words up to the cursor are passed on, and the quoted (@) expansion keeps an empty last word,
// which tells the program that a new word begins. The closing test covers both ways of loading:
// autoloaded from $fpath, the file itself runs as the completion function and must call it at
// once; sourced, it only registers it.
constexpr std::string_view kZsh = R"ZSH(#compdef @P@
# zsh completion for @P@
# Load it with: source <(@P@ completion zsh), or save it as _@P@ in a
# directory of $fpath.
_@F@() {
    local -a lines cands
    local line value desc
    lines=("${(@f)$(${words[1]} __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
    if [[ ${lines[-1]} == ":files" ]]; then
        # A file name is wanted; in "--flag=value" only the value is one.
        setopt localoptions extendedglob
        [[ $PREFIX == --[^=]##=* ]] && compset -P '--[^=]##='
        _files
        return
    fi
    for line in "${lines[@]}"; do
        [[ -z $line ]] && continue
        value=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        # _describe splits value from description at the first bare colon.
        value=${value//:/\\:}
        if [[ -n $desc ]]; then cands+=("$value:$desc"); else cands+=("$value"); fi
    done
    (( ${#cands} )) && _describe -t @F@ '@P@' cands
}
if [[ "${funcstack[1]}" == "_@F@" ]]; then
    _@F@ "$@"
else
    compdef _@F@ @P@
fi
)ZSH";

// The -f on the last line turns off fish's own file completion, so for ":files" the function has
// to print the paths itself. Other lines pass through unchanged, since fish also takes a tab as
// the border between candidate and description.
constexpr std::string_view kFish = R"FISH(# fish completion for @P@
# Load it with: @P@ completion fish | source
function __@F@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] $current 2>/dev/null)
    if test "$out[-1]" = ":files"
        # A file name is wanted: fish's own paths, behind the "--flag=" that
        # a joined value starts with.
        set -l flag (string match -r -- '^--[^=]*=' $current)
        for path in (__fish_complete_path (string replace -r -- '^--[^=]*=' '' $current))
            printf '%s\n' "$flag$path"
        end
        return
    end
    # printf rather than echo: a candidate such as "-n" is no option here.
    for line in $out
        printf '%s\n' $line
    end
end
complete -c @P@ -f -a '(__@F@_complete)'
)FISH";

// The line is cut at the cursor, so text to its right has no influence. Splitting at the first tab
// only keeps later tabs in the description. CompletionResult refuses an empty tooltip, so a
// candidate without a description is given its own text.
constexpr std::string_view kPowerShell = R"PS(# powershell completion for @P@
# Load it with: @P@ completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName '@P@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $line = $commandAst.ToString()
    $end = [Math]::Min($cursorPosition - $commandAst.Extent.StartOffset, $line.Length)
    $line = $line.Substring(0, $end)
    $words = @($line -split '\s+' | Where-Object { $_ -ne '' })
    $program = $words[0]
    $rest = @()
    if ($words.Count -gt 1) { $rest = $words[1..($words.Count - 1)] }
    # Older PowerShell drops empty arguments to native programs, so an empty
    # word travels as a pair of quotes that the program reads as empty.
    if ($wordToComplete -eq '') { $rest += '""' }
    & $program __complete @rest 2>$null | ForEach-Object {
        # Nothing offered for a file name leaves PowerShell to offer paths.
        if ($_ -eq ':files') { return }
        $parts = $_ -split "`t", 2
        $desc = if ($parts.Count -gt 1 -and $parts[1]) { $parts[1] } else { $parts[0] }
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $desc)
    }
}
)PS";

// The program name goes in as it is for @P@. For @F@ each character outside ASCII letters and
// digits becomes "_", to suit function names: "my-app" turns "_@F@_complete" into
// "_my_app_complete".
std::string fill(std::string_view tmpl, std::string_view program) {
  std::string ident(program);
  std::replace_if(
      ident.begin(), ident.end(),
      [](char c) { return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')); },
      '_');
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // Near the end substr returns fewer than three characters and simply does not match. After a
    // match, i += 2 and the loop's own step pass over the marker; inserted text is not scanned
    // again.
    if (tmpl.substr(i, 3) == "@P@") {
      out += program;
      i += 2;
    } else if (tmpl.substr(i, 3) == "@F@") {
      out += ident;
      i += 2;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// Offers the flags of cmd whose "--name" starts with cur, so a lone "-" matches them all. Each
// line is the word, a tab and the usage text, the form the shell scripts take apart.
void addFlagCandidates(const Command& cmd, std::string_view cur, std::vector<std::string>& out) {
  std::vector<const Flag*> flags;
  for (const auto& f : cmd.Flags()) flags.push_back(f.get());
  // Pointers are sorted, which leaves the command's own list of flags in its order.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  for (const Flag* f : flags) {
    const std::string word = "--" + f->Name;
    if (std::string_view(word).starts_with(cur)) out.push_back(word + "\t" + f->Usage);
  }
}

// The prefix is what stands before the value in the same word. It is put back on each match
// because a candidate stands for the whole word: prefix "--transport=" and cur "t" give
// "--transport=tcp". It is empty when the value is a word of its own.
void addValueCandidates(const Flag& f, std::string_view prefix, std::string_view cur,
                        std::vector<std::string>& out) {
  for (const auto& v : f.Completions) {
    if (std::string_view(v).starts_with(cur)) out.push_back(std::string(prefix) + v);
  }
  // The marker has to stay the last line: the bash, zsh and fish scripts look for ":files" only
  // there.
  if (f.CompleteFiles) out.emplace_back(kCompleteFiles);
}

}  // namespace

// Shell names are matched exactly; an unknown one gives an empty string, not an error.
std::string completionScript(std::string_view shell, std::string_view program) {
  if (shell == "bash") return fill(kBash, program);
  if (shell == "zsh") return fill(kZsh, program);
  if (shell == "fish") return fill(kFish, program);
  if (shell == "powershell") return fill(kPowerShell, program);
  return {};
}

// The last word is the one being typed, possibly empty; those before it only decide the context.
// The cases are tried in order: value of the preceding flag, value joined with "=", flag name,
// subcommand. For {"completion", "b"} the walk enters "completion" and the result is its "bash"
// line.
std::vector<std::string> completionsFor(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  const std::string& cur = words.back();
  std::vector<std::string> before(words.begin(), words.end() - 1);

  // Follow the subcommands named so far, skipping flags and their values.
  Command* cmd = &root;
  // Set only when the last complete word is a flag still waiting for its value.
  std::string lastFlagWord;
  std::vector<std::string> positional;
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string& w = before[i];
    if (w == "--") break;
    if (std::string_view(w).starts_with("-")) {
      lastFlagWord.clear();
      if (std::string_view(w).starts_with("--") && w.find('=') == std::string::npos) {
        Flag* f = cmd->FindFlag(std::string_view(w).substr(2));
        // A flag that takes a value uses up the next word, which is skipped so that it is not
        // taken for a subcommand. Bool flags and unknown ones use up nothing. If no complete word
        // follows, the value is the word being typed.
        if (f != nullptr && !f->IsBool) {
          if (i + 1 == before.size()) lastFlagWord = w;
          ++i;
        }
      }
      continue;
    }
    // Subcommands are followed only until the first positional word. A command that parses its own
    // flags is not entered; its name counts as positional.
    if (positional.empty()) {
      if (Command* next = cmd->FindChild(w); next != nullptr && !next->DisableFlagParsing) {
        cmd = next;
        continue;
      }
    }
    positional.push_back(w);
  }

  if (!lastFlagWord.empty()) {
    // The word being typed is the value of the flag just before it.
    addValueCandidates(*cmd->FindFlag(std::string_view(lastFlagWord).substr(2)), "", cur, out);
    return out;
  }
  if (std::string_view(cur).starts_with("--") && cur.find('=') != std::string::npos) {
    const size_t eq = cur.find('=');
    // For "--transport=t" eq is 11: the name is the 9 characters from position 2, the prefix
    // "--transport=" and the typed value "t". An unknown flag offers nothing.
    if (Flag* f = cmd->FindFlag(std::string_view(cur).substr(2, eq - 2))) {
      addValueCandidates(*f, cur.substr(0, eq + 1), cur.substr(eq + 1), out);
    }
    return out;
  }
  if (std::string_view(cur).starts_with("-")) {
    addFlagCandidates(*cmd, cur, out);
    return out;
  }
  // "help" completes command names; other commands their own subcommands.
  const Command* source = cmd->Name() == "help" && cmd->Parent() ? cmd->Parent() : cmd;
  // After a positional word no subcommand can follow. For "help" source is the parent, so its
  // earlier words do not stop the listing.
  if (!positional.empty() && source == cmd) return out;
  std::vector<const Command*> subs;
  for (const auto& c : source->Children()) {
    // Hidden commands, "__complete" among them, are not offered.
    if (!c->Hidden && c->Name().starts_with(cur)) subs.push_back(c.get());
  }
  std::sort(subs.begin(), subs.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  for (const Command* c : subs) {
    out.push_back(c->Name() + "\t" + c->Short());
  }
  return out;
}

// The command keeps a reference to root, which must outlive it. Flag parsing is off because words
// such as "--transport" are data to complete here, not options of this command.
std::unique_ptr<Command> newCompleteCmd(Command& root) {
  auto cmd = std::make_unique<Command>(
      "__complete [words to complete]", "Print the completions for the words typed so far", "",
      [&root](const std::vector<std::string>& args) -> base::Status {
        std::vector<std::string> words = args;
        // completionsFor returns nothing for an empty list; one empty word makes it offer the
        // root's subcommands instead.
        if (words.empty()) words.push_back("");
        // The PowerShell script sends a pair of quotes in place of an empty word.
        if (words.back() == "\"\"") words.back().clear();
        for (const auto& line : completionsFor(root, words)) root.Out() << line << "\n";
        return {};
      });
  cmd->Hidden = true;
  cmd->DisableFlagParsing = true;
  return cmd;
}

// Builds one subcommand per shell. The program name is read once, here, and used in both the help
// texts and the scripts.
std::unique_ptr<Command> newCompletionCmd(Command& root) {
  const std::string program = root.Name();
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + program + " for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.");
  struct Shell {
    const char* name;
    const char* how;
  };
  const Shell shells[] = {
      {"bash", "To load completions in your current shell session:\n\n  source <(PROGRAM completion bash)"},
      {"zsh", "To load completions in your current shell session:\n\n  source <(PROGRAM completion zsh)"},
      {"fish", "To load completions in your current shell session:\n\n  PROGRAM completion fish | source"},
      {"powershell", "To load completions in your current shell session:\n\n  PROGRAM completion powershell | Out-String | Invoke-Expression"},
  };
  // Each action copies shell and program, which are gone by the time it runs, but refers to root,
  // which must still exist then.
  for (const Shell& s : shells) {
    std::string how = s.how;
    for (size_t at; (at = how.find("PROGRAM")) != std::string::npos;) how.replace(at, 7, program);
    const std::string shell = s.name;
    completion->AddCommand(std::make_unique<Command>(
        shell, "Generate the autocompletion script for " + shell,
        "Generate the autocompletion script for the " + shell + " shell.\n\n" + how + "\n",
        [&root, shell, program](const std::vector<std::string>&) -> base::Status {
          // The script is filled in when the subcommand runs, not while the command tree is built.
          root.Out() << completionScript(shell, program);
          return {};
        }));
  }
  return completion;
}

}  // namespace vistrel::cli
