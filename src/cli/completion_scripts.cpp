/*
 * Produces a shell completion script from a fixed template. completion_script picks the template
 * by shell name, derives a function name from the program name through identifier, and then fills
 * the {{PROG}}, {{FUNC}} and {{REQUEST}} placeholders with replace_all. No state is kept between
 * calls. The templates share one order of work at run time: collect the words up to the cursor,
 * run the program, strip the directive line, stop on the error bit, handle the extension and
 * directory bits, and only then treat the remaining lines as ordinary candidates.
 */
#include "cli/completion_scripts.hpp"

// The completion scripts. Each asks the program itself for candidates with
// "PROG __complete WORDS..." (or __completeNoDesc), reads one candidate per
// line ("name" or "name<TAB>description") and a last line ":N" with the
// directive bits of completion.hpp, and hands them to its shell. For a word
// --flag=value the candidates are values; the scripts put the flag back.
#include <cctype>

#include "cli/completion.hpp"

namespace cli::detail {
namespace {

// Bash does not filter what a -F function returns, so the script compares each candidate with the
// word itself. Example: --env=A=b arrives as "--env", "=", "A", "=", "b" and is glued to one word;
// word becomes "A=b", cur "b" and prefix "A=". The candidate "A=bar" matches word and is returned
// as "bar", because readline replaces just "b"; returning it whole would give --env=A=A=bar. out
// is declared apart from its assignment, since "local out=$(...)" would hide the program's exit
// status from the "|| return 0".
constexpr const char* kBash = R"script(# bash completion for {{PROG}}
# Load with: source <({{PROG}} completion bash)

{{FUNC}}()
{
    local words=() word cur prefix out line name directive=0 i width=0
    local names=() descs=()
    COMPREPLY=()

    # Readline splits words at '='; glue a flag and its attached value back
    # together so the program sees each word as typed.
    for ((i = 1; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]-}
        if ((i > 1)) && [[ $word == "=" || ${words[${#words[@]}-1]} == *= ]]; then
            words[${#words[@]}-1]+=$word
        else
            words+=("$word")
        fi
    done
    word=${words[${#words[@]}-1]-}
    [[ $word == -*=* ]] && word=${word#*=}
    # Readline replaces only the part after the last word break.
    cur=${COMP_WORDS[COMP_CWORD]-}
    [[ $cur == "=" ]] && cur=""
    prefix=${word%"$cur"}

    local prog=${COMP_WORDS[0]}
    [[ $prog == "~/"* ]] && prog=$HOME/${prog#"~/"}
    out=$("$prog" {{REQUEST}} "${words[@]}" 2>/dev/null) || return 0

    line=${out##*$'\n'}
    if [[ $line =~ ^:([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[1]}
        if [[ $out == *$'\n'* ]]; then out=${out%$'\n'*}; else out=""; fi
    fi
    ((directive & 1)) && return 0
    ((directive & 2)) && compopt -o nospace 2>/dev/null
    ((directive & 32)) && compopt -o nosort 2>/dev/null

    if ((directive & 8)); then
        # The candidates are the file name extensions to offer.
        compopt -o filenames 2>/dev/null
        while IFS= read -r line; do
            [[ -n $line ]] || continue
            while IFS= read -r name; do
                COMPREPLY+=("$name")
            done < <(compgen -f -X "!*.${line%%$'\t'*}" -- "$cur")
        done <<<"$out"
        while IFS= read -r name; do
            COMPREPLY+=("$name")
        done < <(compgen -d -- "$cur")
        return 0
    fi
    if ((directive & 16)); then
        # Directories only, inside the one candidate if there is one.
        compopt -o filenames 2>/dev/null
        name=${out%%$'\n'*}
        name=${name%%$'\t'*}
        if [[ -n $name ]]; then
            mapfile -t COMPREPLY < <(cd -- "$name" 2>/dev/null && compgen -d -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        fi
        return 0
    fi

    while IFS= read -r line; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        [[ $name == "$word"* ]] || continue
        names+=("${name#"$prefix"}")
        if [[ $line == *$'\t'* ]]; then descs+=("${line#*$'\t'}"); else descs+=(""); fi
        ((${#name} > width)) && width=${#name}
    done <<<"$out"

    if ((${#names[@]} == 0)); then
        if ! ((directive & 4)); then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
        return 0
    fi
    # When readline lists several candidates (COMP_TYPE '?'), show their
    # descriptions; entries are only displayed then, never inserted.
    if ((${#names[@]} > 1)) && [[ ${COMP_TYPE-} == 63 ]]; then
        for ((i = 0; i < ${#names[@]}; i++)); do
            [[ -n ${descs[i]} ]] || continue
            printf -v line '%-*s  (%s)' "$width" "${names[i]}" "${descs[i]}"
            names[i]=${line:0:${COLUMNS:-80}-1}
        done
    fi
    COMPREPLY=("${names[@]}")
    return 0
}

complete -F {{FUNC}} {{PROG}}
)script";

// The text must start with #compdef right after the opening delimiter: when the script is
// installed in $fpath, compinit looks for that tag on the first line. The request is sent before
// compset runs, because compset takes the flag part out of PREFIX and the program needs the whole
// --flag=value word. Colons in names are escaped for _describe, so "a:b<TAB>text" becomes
// "a\:b:text". The delimiter word "script" is needed too: a plain raw string would end at the )"
// in the _files -g line.
constexpr const char* kZsh = R"script(#compdef {{PROG}}
compdef {{FUNC}} {{PROG}}

# zsh completion for {{PROG}}
# Load with: source <({{PROG}} completion zsh)

{{FUNC}}() {
    local -a args lines cands exts opts
    local out line name desc directive=0

    # The words before the cursor, unquoted; the word being completed goes
    # last, also when it is still empty.
    args=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
    out=$(${(Q)words[1]} {{REQUEST}} "${args[@]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    if [[ ${lines[-1]} == :<-> ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi
    (( directive & 1 )) && return 1
    # For --flag=value only the value is completed.
    [[ $PREFIX == -*=* ]] && compset -P '*='

    if (( directive & 8 )); then
        # The candidates are the file name extensions to offer.
        for line in $lines; do
            [[ -n $line ]] && exts+=("${line%%$'\t'*}")
        done
        _files -g "*.(${(j:|:)exts})"
        return
    fi
    if (( directive & 16 )); then
        # Directories only, inside the one candidate if there is one.
        name=${lines[1]%%$'\t'*}
        if [[ -n $name ]]; then _files -W "$name" -/; else _files -/; fi
        return
    fi

    for line in $lines; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        # _describe splits name and description at the first bare colon.
        cands+=("${name//:/\\:}${desc:+:$desc}")
    done
    if (( ${#cands} )); then
        (( directive & 2 )) && opts+=(-S '')
        if (( directive & 32 )); then
            _describe -V completions cands "${opts[@]}"
        else
            _describe completions cands "${opts[@]}"
        fi
        return
    fi
    (( directive & 4 )) && return 1
    _files
}

# Loaded from $fpath, this file is the body of {{FUNC}}: complete right away.
if [[ ${funcstack[1]} == {{FUNC}} ]]; then
    {{FUNC}} "$@"
fi
)script";

// fish replaces the whole token, so each value needs its flag in front: for --out=fi, flag is
// "--out=" and current "fi", and the candidate "file" is printed as --out=file. The split comes
// after the request, which sends the token unsplit. "or return" works because set leaves the
// status of its command substitution in place. The first complete line erases earlier rules, so
// loading the script again does not pile them up; -f in the second turns off fish's own file
// names, which is why the function lists paths itself.
constexpr const char* kFish = R"script(# fish completion for {{PROG}}
# Load with: {{PROG}} completion fish | source

function {{FUNC}}
    set -l args (commandline -opc)
    set -l prog $args[1]
    set -e args[1]
    set -l current (commandline -ct)
    set -l out ($prog {{REQUEST}} $args "$current" 2>/dev/null)
    or return
    set -l directive 0
    if string match -qr '^:[0-9]+$' -- "$out[-1]"
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (math "bitand($directive, 1)") -ne 0
        return
    end
    # For --flag=value the candidates are values: put the flag back in front.
    set -l flag ''
    if string match -qr -- '^-[^=]*=' $current
        set flag (string replace -r -- '=.*' '=' $current)
        set current (string replace -r -- '^[^=]*=' '' $current)
    end
    if test (math "bitand($directive, 8)") -ne 0
        # The candidates are the file name extensions to offer.
        for ext in $out
            test -n "$ext"; and __fish_complete_suffix .(string split -f1 \t -- $ext)
        end
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        for dir in (__fish_complete_directories $current)
            printf '%s%s\n' $flag $dir
        end
        return
    end
    set -l shown 0
    for line in $out
        test -n "$line"; or continue
        # fish reads "name<TAB>description" itself.
        printf '%s%s\n' $flag $line
        set shown 1
    end
    if test $shown -eq 0; and test (math "bitand($directive, 4)") -eq 0
        for path in (__fish_complete_path $current)
            printf '%s%s\n' $flag $path
        end
    end
end

complete -c {{PROG}} -e
complete -c {{PROG}} -f -a '({{FUNC}})'
)script";

// The Count checks guard PowerShell ranges that run backwards: with one output line, $out[0..-1]
// would pick elements 0 and -1 and keep the directive as a candidate, and with one word,
// $words[1..0] would pass the program its own name. An empty word has no element in the command's
// syntax tree, so it is added by hand. The prefix test is ordinal and thus case-sensitive. A
// candidate without a description uses its name as the tooltip, since CompletionResult rejects an
// empty one.
constexpr const char* kPowerShell = R"script(# powershell completion for {{PROG}}
# Load with: {{PROG}} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName '{{PROG}}' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the cursor; the word being completed goes last, also
    # when it is still empty.
    $words = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    $program = $words[0]
    $arguments = @()
    if ($words.Count -gt 1) { $arguments = @($words[1..($words.Count - 1)]) }
    if ($WordToComplete -eq '') {
        # Before 7.3 an empty argument is lost on its way to a native program.
        if ($PSVersionTable.PSVersion -ge [version]'7.3') { $arguments += '' } else { $arguments += '""' }
    }
    $out = @(& $program {{REQUEST}} @arguments 2>$null)
    if ($out.Count -eq 0) { return }

    $directive = 0
    if ($out[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        if ($out.Count -gt 1) { $out = @($out[0..($out.Count - 2)]) } else { $out = @() }
    }
    if ($directive -band 1) { return }

    if ($directive -band 8) {
        # The candidates are the file name extensions to offer.
        foreach ($line in $out) {
            $ext = ($line -split "`t", 2)[0]
            if ($ext -eq '') { continue }
            Get-ChildItem -File -Path "$WordToComplete*.$ext" -ErrorAction SilentlyContinue | ForEach-Object {
                [System.Management.Automation.CompletionResult]::new($_.FullName, $_.Name, 'ProviderItem', $_.Name)
            }
        }
        return
    }
    if ($directive -band 16) {
        Get-ChildItem -Directory -Path "$WordToComplete*" -ErrorAction SilentlyContinue | ForEach-Object {
            [System.Management.Automation.CompletionResult]::new($_.FullName, $_.Name, 'ProviderContainer', $_.Name)
        }
        return
    }

    # For --flag=value the candidates are values: put the flag back in front.
    $flag = ''
    $value = $WordToComplete
    if ($WordToComplete -match '^(-[^=]*=)(.*)$') { $flag = $Matches[1]; $value = $Matches[2] }
    $results = @()
    foreach ($line in $out) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        if (-not $name.StartsWith($value, [System.StringComparison]::Ordinal)) { continue }
        $desc = if ($parts.Count -gt 1 -and $parts[1] -ne '') { $parts[1] } else { $name }
        $kind = if ($flag -eq '' -and $name.StartsWith('-')) { 'ParameterName' } else { 'ParameterValue' }
        $results += [System.Management.Automation.CompletionResult]::new($flag + $name, $name, $kind, $desc)
    }
    if ($results.Count -gt 0) { return $results }
    if ($directive -band 4) {
        # Returning nothing would make PowerShell offer file names.
        return [System.Management.Automation.CompletionResult]::new(' ', ' ', 'ParameterValue', ' ')
    }
}
)script";

// A shell identifier made from the program name.
std::string identifier(const std::string& program) {
    std::string out;
    for (const char c : program) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // can hold for bytes above 127. Each rejected byte gives one underscore, so "my-tool"
        // becomes "my_tool". A leading digit is kept; callers put an underscore in front, which
        // keeps the name valid.
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return out;
}

}  // namespace

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains from is not
    // replaced again. With "aba", "a" and "aa", the first step gives "aaba", the search goes on at
    // 2, finds 3 and ends with "aabaa". from must not be empty: an empty pattern matches at every
    // position and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string completion_script(const std::string& shell, const std::string& program, bool descriptions) {
    const char* text = nullptr;
    std::string function;
    if (shell == "bash") {
        // For "my-tool" this gives "__my_tool_complete". The cleaned name is used just for the
        // function; the command being completed keeps its real spelling.
        text = kBash, function = "__" + identifier(program) + "_complete";
    } else if (shell == "zsh") {
        text = kZsh, function = "_" + identifier(program);
    } else if (shell == "fish") {
        text = kFish, function = "__" + identifier(program) + "_complete";
    } else if (shell == "powershell") {
        // function stays empty here, as this template registers a script block and has no {{FUNC}}
        // to fill.
        text = kPowerShell;
    } else {
        // Shell names are matched exactly, so "Bash" ends here too. Returning now also keeps the
        // null text from reaching the std::string conversion below, which would be undefined.
        return {};
    }
    std::string out = replace_all(text, "{{PROG}}", program);
    out = replace_all(out, "{{FUNC}}", function);
    // Both request words suit the same template, because a line without a tab is read as a name
    // with no description.
    return replace_all(out, "{{REQUEST}}", descriptions ? "__complete" : "__completeNoDesc");
}

}  // namespace cli::detail
