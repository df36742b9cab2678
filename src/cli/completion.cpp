// Shell completion scripts generated from the command tree. Each script
// carries the tree as data (commands, aliases, flags, what their values and
// the arguments complete to), so completing never runs the program.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cli/cli.hpp"

namespace brovik::cli {
namespace {

// A listed command with its path below the root ("" for the root itself,
// "session download").
struct Node {
  // A borrowed pointer into the tree given to ListedTree; the nodes must not outlive that tree.
  const Command* command;
  std::string path;
};

// Walks depth-first in pre-order from the root, with children in name order and only the listed
// ones, so a node's parent always comes before it. The root itself is always included, with path
// "", even when it is not listed. The generic lambda takes itself as a parameter so it can
// recurse.
std::vector<Node> ListedTree(const Command& root) {
  std::vector<Node> nodes;
  auto walk = [&](auto& self, const Command& c, const std::string& path) -> void {
    nodes.push_back({&c, path});
    for (const Command* child : c.SortedCommands())
      if (child->Listed()) self(self, *child, path.empty() ? child->Name() : path + " " + child->Name());
  };
  walk(walk, root, "");
  return nodes;
}

// Applies the same filter as ListedTree, one level down, so the case arms built from it match the
// nodes ListedTree produced.
std::vector<const Command*> ListedChildren(const Command& c) {
  std::vector<const Command*> out;
  for (const Command* child : c.SortedCommands())
    if (child->Listed()) out.push_back(child);
  return out;
}

// "--name" and, when it has one, "-x".
std::vector<std::string> Spellings(const Flag& f) {
  // The long spelling always comes first.
  std::vector<std::string> out{"--" + f.name};
  if (f.shorthand) out.push_back(std::string("-") + f.shorthand);
  return out;
}

// What the positional arguments are called in the use line
// ("<path/to/main.lua>" gives "path/to/main.lua"), or "argument".
std::string ArgumentName(const Command& c) {
  // Help's arguments are commands, so that name is fixed. Otherwise the last "<...>" in the use
  // line is taken: "run <path/to/main.lua> [flags]" gives "path/to/main.lua".
  if (c.args_completion.kind == Completion::Kind::kCommands) return "command";
  const auto close = c.use.rfind('>');
  const auto open = close == std::string::npos ? std::string::npos : c.use.rfind('<', close);
  if (open == std::string::npos) return "argument";
  return c.use.substr(open + 1, close - open - 1);
}

// "_brovik": the prefix of the scripts' function names.
std::string FunctionPrefix(const Command& root) {
  // Every character that is not a letter or digit becomes '_', so a root named "my-tool" gives
  // "_my_tool".
  std::string fn = "_" + root.Name();
  for (char& ch : fn)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return fn;
}

// POSIX shell single quotes (bash, zsh).
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// fish single quotes: only \ and ' are special inside.
std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    // a'b becomes 'a\'b'.
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  return out + "'";
}

// Help texts are one line in a completion list.
std::string OneLine(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

// Joins the words with separator, passing each through quote when one is given.
std::string Join(const std::vector<std::string>& words, std::string_view separator,
                 std::string (*quote)(std::string_view) = nullptr) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += quote ? quote(w) : w;
  }
  return out;
}

std::vector<std::string> ChildNames(const Command& c) {
  std::vector<std::string> names;
  for (const Command* child : ListedChildren(c)) names.push_back(child->Name());
  return names;
}

// ---- bash ---------------------------------------------------------------------

// The shell code that offers what a completion names; $cur is the word.
std::string BashAction(const Completion& completion, const Command& root, const std::string& fn) {
  switch (completion.kind) {
    case Completion::Kind::kChoices:
      // Each choice word is quoted as a separate argument to the script's _words or _list_words
      // helper.
      return fn + (completion.list ? "_list_words " : "_words ") + Join(completion.words, " ", ShQuote);
    case Completion::Kind::kFiles:
      // Extensions are joined with "|" into one argument, which the _files helper uses as a regex
      // alternation; no extensions give an empty argument, meaning any file.
      return fn + "_files " + ShQuote(Join(completion.words, "|"));
    case Completion::Kind::kDirectories:
      return fn + "_dirs";
    case Completion::Kind::kCommands:
      // Uses the names of the root's listed children, the kind the help command's arguments have.
      return fn + "_words " + Join(ChildNames(root), " ", ShQuote);
    case Completion::Kind::kNothing:
      break;
  }
  // Empty for kNothing; callers then emit no case arm, so nothing is offered.
  return "";
}

// Builds five lists of case arms keyed by "path/word" or by path, then pastes them into a fixed
// script. For a root child "session" with alias "s", the arm reads '/session' | '/s')
// REPLY='session', and under it 'session/download' leads to 'session download'.
std::string Bash(const Command& root) {
  const std::vector<Node> nodes = ListedTree(root);
  const std::string name = root.Name();
  const std::string fn = FunctionPrefix(root);
  std::string children, valued, values, flags, arguments;
  for (const Node& n : nodes) {
    const std::string path = ShQuote(n.path);
    for (const Command* child : ListedChildren(*n.command)) {
      std::vector<std::string> patterns;
      patterns.push_back(ShQuote(n.path + "/" + child->Name()));
      for (const auto& alias : child->aliases) patterns.push_back(ShQuote(n.path + "/" + alias));
      const std::string child_path = n.path.empty() ? child->Name() : n.path + " " + child->Name();
      // The name and its aliases share one arm, and REPLY always gets the path built from names,
      // so later lookups never see an alias.
      children += fmt::format("    {}) REPLY={} ;;\n", Join(patterns, " | "), ShQuote(child_path));
    }
    std::vector<std::string> spellings;
    // Every spelling goes into the list offered after a dash. Only flags that take a value get a
    // _takes_value arm, and only those with a completion action get a _value arm.
    for (const Flag* f : n.command->SortedFlags()) {
      std::vector<std::string> patterns;
      for (const auto& s : Spellings(*f)) {
        spellings.push_back(s);
        patterns.push_back(ShQuote(n.path + "/" + s));
      }
      if (!f->TakesValue()) continue;
      // This arm is what lets the script's word loop skip a flag's value.
      valued += fmt::format("    {}) return 0 ;;\n", Join(patterns, " | "));
      if (const std::string action = BashAction(f->completion, root, fn); !action.empty())
        values += fmt::format("    {}) {} ;;\n", Join(patterns, " | "), action);
    }
    flags += fmt::format("    {}) {}_words {} ;;\n", path, fn, Join(spellings, " ", ShQuote));
    std::string argument;
    // Sub-command names are offered only while no argument and no "--" came before; the argument
    // completion, when set, is offered as well.
    if (const auto names = ChildNames(*n.command); !names.empty())
      argument = "((arguments || only_arguments)) || " + fn + "_words " + Join(names, " ", ShQuote);
    if (const std::string action = BashAction(n.command->args_completion, root, fn); !action.empty())
      argument += (argument.empty() ? "" : "; ") + action;
    if (!argument.empty()) arguments += fmt::format("    {}) {} ;;\n", path, argument);
  }

  // In this fmt template doubled braces stand for literal shell braces, and fields such as {fn}
  // take the named arguments below.
  return fmt::format(R"(# bash completion for {name}                                -*- shell-script -*-
# Generated by "{name} completion bash" from the program's command tree.
# For this shell only: source <({name} completion bash)

# REPLY: the command path that word $2 leads to from path $1; fails when $2
# names no command there.
{fn}_child() {{
  case $1/$2 in
{children}    *) return 1 ;;
  esac
}}

# Whether flag $2 of the command at path $1 takes a value.
{fn}_takes_value() {{
  case $1/$2 in
{valued}  esac
  return 1
}}

# Offers the values of flag $2 of the command at path $1.
{fn}_value() {{
  case $1/$2 in
{values}  esac
}}

# Offers the flags of the command at path $1.
{fn}_flags() {{
  case $1 in
{flags}  esac
}}

# Offers what a word that is no flag can be at path $1: a command below it
# (unless an argument or "--" came before), or an argument.
{fn}_arguments() {{
  case $1 in
{arguments}  esac
}}

# Offers those of the words given that start with $cur.
{fn}_words() {{
  local word
  for word; do
    [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
  done
}}

# Offers those of the words given that start with what follows the last
# comma of $cur, each behind what precedes it ("tizen,we": "tizen,web_os").
{fn}_list_words() {{
  local head= last=$cur word
  if [[ $cur == *,* ]]; then
    head=${{cur%,*}}, last=${{cur##*,}}
  fi
  for word; do
    [[ $word == "$last"* ]] && COMPREPLY+=("$head$word")
  done
}}

# Offers files with one of the extensions in $1 ("lua", "apk|zip"; empty:
# any) and directories, through bash-completion when it is loaded.
{fn}_files() {{
  if declare -F _filedir >/dev/null; then
    _filedir "$1"
    return
  fi
  compopt -o filenames 2>/dev/null
  local IFS=$'\n' file extension
  for file in $(compgen -f -- "$cur"); do
    extension=${{file##*.}}
    if [[ -d $file || -z $1 ]] || [[ $file == *.* && ${{extension,,}} =~ ^($1)$ ]]; then
      COMPREPLY+=("$file")
    fi
  done
}}

{fn}_dirs() {{
  if declare -F _filedir >/dev/null; then
    _filedir -d
    return
  fi
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY+=($(compgen -d -- "$cur"))
}}

{fn}() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
  local path= REPLY word flag= prefix= i arguments=0 only_arguments=0
  COMPREPLY=()
  # The words before the cursor: commands lead down the tree (until the
  # first argument), a flag that takes a value takes the next word too
  # ("--flag=value" is one flag, though bash may have split it at "="),
  # and after "--" every word is an argument.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${{COMP_WORDS[i]}}
    if ((only_arguments)); then
      ((arguments++))
      continue
    fi
    case $word in
      --) only_arguments=1 ;;
      -?*)
        if [[ ${{COMP_WORDS[i+1]}} == = ]]; then
          ((i += 2))
        elif [[ $word != *=* ]] && {fn}_takes_value "$path" "$word"; then
          ((i++))
        fi ;;
      *)
        if ((arguments == 0)) && {fn}_child "$path" "$word"; then
          path=$REPLY
        else
          ((arguments++))
        fi ;;
    esac
  done
  if ((!only_arguments)); then
    # A flag's value: "--flag value", "--flag=value", "--flag = value".
    if [[ $cur == = && $prev == -?* ]]; then
      flag=$prev cur=
    elif [[ $prev == = && ${{COMP_WORDS[COMP_CWORD-2]}} == -?* ]]; then
      flag=${{COMP_WORDS[COMP_CWORD-2]}}
    elif [[ $cur == --*=* ]]; then
      flag=${{cur%%=*}} prefix=${{cur%%=*}}= cur=${{cur#*=}}
    elif [[ $prev == -?* ]] && {fn}_takes_value "$path" "$prev"; then
      flag=$prev
    fi
    if [[ -n $flag ]]; then
      {fn}_takes_value "$path" "$flag" && {fn}_value "$path" "$flag"
      [[ -n $prefix ]] && COMPREPLY=("${{COMPREPLY[@]/#/$prefix}}")
      return 0
    fi
    if [[ $cur == -* ]]; then
      {fn}_flags "$path"
      return 0
    fi
  fi
  {fn}_arguments "$path"
  return 0
}}

complete -F {fn} {name}
)",
                     fmt::arg("name", name), fmt::arg("fn", fn), fmt::arg("children", children), fmt::arg("valued", valued),
                     fmt::arg("values", values), fmt::arg("flags", flags), fmt::arg("arguments", arguments));
}

// ---- zsh ----------------------------------------------------------------------

// Text inside an _arguments "[...]" description or a message: brackets and
// colons are escaped with a backslash.
std::string ZshEscape(std::string_view s) {
  // Runs OneLine first, so tabs and newlines become spaces before the escaping.
  std::string out;
  for (char ch : OneLine(s)) {
    if (ch == '[' || ch == ']' || ch == ':' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// A word inside an _arguments "(a b c)" list.
std::string ZshWord(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '.' && ch != '/') out += '\\';
    out += ch;
  }
  return out;
}

// The ":message:action" part of an _arguments option description.
std::string ZshValue(const Completion& completion, const std::string& message, const Command& root) {
  // Starts as a single space so the action part is never empty; kNothing keeps it.
  std::string action = " ";  // nothing to offer: zsh shows the message
  switch (completion.kind) {
    case Completion::Kind::kChoices: {
      std::vector<std::string> words;
      for (const auto& w : completion.words) words.push_back(ZshWord(w));
      // _values completes the word after the last comma of a list.
      action = completion.list ? "_values -s , " + ZshWord(message) + " " + Join(words, " ") : "(" + Join(words, " ") + ")";
      break;
    }
    case Completion::Kind::kFiles:
      // Extensions in any case ((#i): completion runs with extendedglob). One
      // extension without parentheses: _files would take "*.(lua)" for a
      // glob qualifier.
      if (completion.words.empty()) action = "_files";
      else if (completion.words.size() == 1) action = "_files -g \"*.(#i)" + completion.words.front() + "\"";
      else action = "_files -g \"*.(#i)(" + Join(completion.words, "|") + ")\"";
      break;
    case Completion::Kind::kDirectories:
      action = "_files -/";
      break;
    case Completion::Kind::kCommands:
      // Offers the root's listed children, the kind the help command's arguments have.
      action = "(" + Join(ChildNames(root), " ") + ")";
      break;
    case Completion::Kind::kNothing:
      break;
  }
  // A uint16 flag without a completion gives ":uint16: ".
  return ":" + ZshEscape(message) + ":" + action;
}

// What zsh says it is completing for a flag's value.
std::string ZshMessage(const Flag& f) {
  switch (f.completion.kind) {
    case Completion::Kind::kChoices: return f.name;
    case Completion::Kind::kFiles: return "file";
    case Completion::Kind::kDirectories: return "directory";
    // Free values are described by their type, such as "duration".
    default: return f.type;
  }
}

// A root named "app" and path "session download" give "_app_session_download"; spaces become '_'.
std::string ZshFunction(const Command& root, const std::string& path) {
  std::string fn = FunctionPrefix(root);
  if (!path.empty()) fn += "_" + path;
  std::replace(fn.begin(), fn.end(), ' ', '_');
  return fn;
}

// One _arguments option description per flag, as shell words (quoted already).
std::vector<std::string> ZshFlagSpecs(const Command& c, const Command& root) {
  std::vector<std::string> specs;
  for (const Flag* f : c.SortedFlags()) {
    const std::string description = "[" + ZshEscape(f->help + f->DefaultNote()) + "]";
    // -h and -v end the command line: nothing else is offered with them.
    const bool exclusive = f->name == "help" || (f->name == "version" && !c.Parent());
    const std::string value = f->TakesValue() ? ZshValue(f->completion, ZshMessage(*f), root) : "";
    if (f->shorthand) {
      // Otherwise the short and long forms exclude each other, so once one is given neither is
      // offered again.
      const std::string excluded = exclusive ? "(- : *)" : fmt::format("(-{} --{})", f->shorthand, f->name);
      // Left unquoted so that zsh brace expansion turns it into two specs sharing one description.
      // As _arguments reads these forms, "-p+" lets the value follow the letter and "--port=" lets
      // it follow the equals sign.
      const std::string forms = f->TakesValue() ? fmt::format("{{-{}+,--{}=}}", f->shorthand, f->name)
                                                : fmt::format("{{-{},--{}}}", f->shorthand, f->name);
      specs.push_back(ShQuote(excluded) + forms + ShQuote(description + value));
    } else {
      const std::string excluded = exclusive ? "(- : *)" : "";
      // Without a shorthand the whole spec is one quoted word, for example '--name=[help
      // text]:string: '.
      specs.push_back(ShQuote(excluded + "--" + f->name + (f->TakesValue() ? "=" : "") + description + value));
    }
  }
  return specs;
}

// Emits one function per listed node. A node without listed children is a leaf: _arguments
// completes its flags and, when set, its arguments. Any other node uses _arguments states: the
// first word is a sub-command offered by _describe, and the remaining words go to the child's
// function, picked by name or alias.
std::string Zsh(const Command& root) {
  const std::string name = root.Name();
  std::string functions;
  for (const Node& n : ListedTree(root)) {
    const Command& c = *n.command;
    std::vector<std::string> specs = ZshFlagSpecs(c, root);
    const auto children = ListedChildren(c);
    const std::string fn = ZshFunction(root, n.path);
    const std::string heading = n.path.empty() ? name : name + " " + n.path;
    if (children.empty()) {
      // The "*" spec lets every positional word complete the same way.
      if (c.args_completion.kind != Completion::Kind::kNothing)
        specs.push_back(ShQuote("*" + ZshValue(c.args_completion, ArgumentName(c), root)));
      functions += fmt::format("# {}\n{}() {{\n  _arguments -S \\\n    {}\n}}\n\n", heading, fn, Join(specs, " \\\n    "));
      continue;
    }
    // described holds name:description pairs for _describe; dispatch maps each child's name and
    // aliases to that child's function.
    std::string described, dispatch;
    for (const Command* child : children) {
      described += fmt::format("        {}\n", ShQuote(ZshEscape(child->Name()) + ":" + OneLine(child->short_description)));
      std::vector<std::string> words{child->Name()};
      words.insert(words.end(), child->aliases.begin(), child->aliases.end());
      dispatch += fmt::format("        ({}) {} && ret=0 ;;\n", Join(words, "|"),
                              ZshFunction(root, n.path.empty() ? child->Name() : n.path + " " + child->Name()));
    }
    // The first spec switches to the command state for the first word; with "*::" the words array
    // is narrowed to the rest, so the child's function sees the child's name as words[1].
    specs.push_back("': :->command'");
    specs.push_back("'*:: :->argument'");
    std::string context = heading;
    // The completion context names the path with dashes, such as "app-session", followed by the
    // child word.
    std::replace(context.begin(), context.end(), ' ', '-');
    functions += fmt::format(R"(# {heading}
{fn}() {{
  local curcontext=$curcontext state state_descr line ret=1
  local -A opt_args
  _arguments -C -S \
    {specs} && ret=0
  case $state in
    (command)
      local -a commands=(
{described}      )
      _describe -t commands {title} commands && ret=0 ;;
    (argument)
      curcontext=${{curcontext%:*:*}}:{context}-$words[1]:
      case $words[1] in
{dispatch}      esac ;;
  esac
  return ret
}}

)",
                             fmt::arg("heading", heading), fmt::arg("fn", fn),
                             fmt::arg("specs", Join(specs, " \\\n    ")), fmt::arg("described", described),
                             fmt::arg("title", ShQuote(heading + " command")), fmt::arg("context", context),
                             fmt::arg("dispatch", dispatch));
  }
  // The #compdef line lets zsh autoload the file from $fpath. The final test calls the function
  // directly when the file was autoloaded and registers it with compdef when the file was sourced.
  return fmt::format(R"(#compdef {name}
# zsh completion for {name}. Generated by "{name} completion zsh" from the
# program's command tree. Put it in a directory of $fpath as _{name}, or for
# this shell only: source <({name} completion zsh)

{functions}if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  {fn} "$@"
else
  compdef {fn} {name}
fi
)",
                     fmt::arg("name", name), fmt::arg("fn", FunctionPrefix(root)), fmt::arg("functions", functions));
}

// ---- fish ---------------------------------------------------------------------

std::string FishArgument(const Completion& completion, const Command& root) {
  // Helper names in the fish script carry an extra leading underscore, as in "__app_files".
  const std::string fn = "_" + FunctionPrefix(root);
  switch (completion.kind) {
    case Completion::Kind::kChoices:  // fish splits the list into words as it would a command line
      // The quoted text is a command substitution run at completion time; it passes each word as a
      // separate argument to the list helper.
      if (completion.list) return "-f -a " + FishQuote("(" + fn + "_list " + Join(completion.words, " ", FishQuote) + ")");
      return "-f -a " + FishQuote(Join(completion.words, " ", FishQuote));
    case Completion::Kind::kFiles:
      // -F leaves file completion to fish when any file will do; with extensions, the script's
      // _files helper filters them.
      if (completion.words.empty()) return "-F";
      return "-f -a " + FishQuote("(" + fn + "_files " + Join(completion.words, " ") + ")");
    case Completion::Kind::kDirectories:
      return "-f -a '(__fish_complete_directories)'";
    case Completion::Kind::kCommands:
      return "-f -a " + FishQuote(Join(ChildNames(root), " "));
    case Completion::Kind::kNothing:
      break;
  }
  return "";
}

// Each listed node adds switch arms for _child, the "path/flag" spellings of its value-taking
// flags, and complete lines. Those lines are guarded by a condition that the words typed lead
// exactly to that node's path.
std::string Fish(const Command& root) {
  const std::string name = root.Name();
  std::string children, valued, lines;
  for (const Node& n : ListedTree(root)) {
    const Command& c = *n.command;
    // For "session" the condition is the quoted call '__app_at "session"'.
    const std::string condition = FishQuote("_" + FunctionPrefix(root) + "_at \"" + n.path + "\"");
    for (const Command* child : ListedChildren(c)) {
      std::vector<std::string> patterns{FishQuote(n.path + "/" + child->Name())};
      for (const auto& alias : child->aliases) patterns.push_back(FishQuote(n.path + "/" + alias));
      children += fmt::format("        case {}\n            echo {}\n", Join(patterns, " "),
                              FishQuote(n.path.empty() ? child->Name() : n.path + " " + child->Name()));
      // -f keeps files out of the offers made with sub-command names.
      lines += fmt::format("complete -c {} -n {} -f -a {} -d {}\n", name, condition, FishQuote(child->Name()),
                           FishQuote(OneLine(child->short_description)));
    }
    for (const Flag* f : c.SortedFlags()) {
      std::string line = fmt::format("complete -c {} -n {} -l {}", name, condition, FishQuote(f->name));
      if (f->shorthand) line += fmt::format(" -s {}", f->shorthand);
      if (f->TakesValue()) {
        // Both spellings of each value-taking flag go into the global list that the path walker
        // checks before skipping a word.
        for (const auto& s : Spellings(*f)) valued += fmt::format(" {}", FishQuote(n.path + "/" + s));
        const std::string argument = FishArgument(f->completion, root);
        // A value with nothing to offer gets -x (takes a value, no files); otherwise the line gets
        // -r and the value's own offers.
        line += argument.empty() ? std::string(" -x") : fmt::format(" -r {}", argument);
      }
      lines += line + " -d " + FishQuote(OneLine(f->help + f->DefaultNote())) + "\n";
    }
    // A positional completion line is emitted only when the command's args_completion has
    // something to offer.
    if (const std::string argument = FishArgument(c.args_completion, root); !argument.empty())
      lines += fmt::format("complete -c {} -n {} {}\n", name, condition, argument);
  }
  return fmt::format(R"(# fish completion for {name}. Generated by "{name} completion fish" from the
# program's command tree. For this shell only: {name} completion fish | source

# The command path that word $argv[2] leads to from path $argv[1].
function _{fn}_child
    switch "$argv[1]/$argv[2]"
{children}        case '*'
            return 1
    end
end

# Flags that take a value, as "path/flag".
set -g _{fn}_valued{valued}

# The command path the words before the cursor lead to ("" for {name} itself):
# commands until the first argument or "--", flags that take a value skipping
# the next word.
function _{fn}_path
    set -l words (commandline -opc)
    set -e words[1]
    set -l path ''
    set -l skip 0
    for word in $words
        if test $skip = 1
            set skip 0
        else if test "$word" = --
            break
        else if string match -q -- '-?*' $word
            if not string match -q -- '*=*' $word; and contains -- "$path/$word" $_{fn}_valued
                set skip 1
            end
        else if set -l next (_{fn}_child $path $word)
            set path $next
        else
            break
        end
    end
    echo $path
end

function _{fn}_at
    set -l path (_{fn}_path)
    test "$path" = "$argv[1]"
end

# The words given, each behind the current token's part up to its last
# comma ("tizen,we": "tizen,web_os"); fish keeps those that match.
function _{fn}_list
    set -l token (commandline -ct)
    set token (string replace -r -- '^-[^=]*=' '' "$token")
    set -l head (string replace -r -- '[^,]*$' '' "$token")
    for word in $argv
        echo "$head$word"
    end
end

# Files with one of the extensions given (any without), and directories.
function _{fn}_files
    set -l pattern .
    if set -q argv[1]
        set pattern '^[^\t]*(?:/|\.(?:'(string join '|' -- $argv)'))(?:\t|$)'
    end
    set -l token (commandline -ct)
    complete -C "_{fn}_no_such_command $token" | string match -ri -- $pattern
end

complete -c {name} -f
{lines})",
                     fmt::arg("name", name), fmt::arg("fn", FunctionPrefix(root)), fmt::arg("children", children), fmt::arg("valued", valued),
                     fmt::arg("lines", lines));
}

}  // namespace

// The three names tested here are the ones kCompletionShells lists, so adding a shell means
// changing both.
base::Result<std::string> CompletionScript(const Command& root, std::string_view shell) {
  if (shell == "bash") return Bash(root);
  if (shell == "zsh") return Zsh(root);
  if (shell == "fish") return Fish(root);
  return base::Failf("no completion for the shell \"{}\": bash, zsh and fish are supported", shell);
}

}  // namespace brovik::cli
