# SPDX-License-Identifier: MIT
# Bash completion for the drel tools: drel-send, drel-trace, drel-relay,
# drel-check and drel-vtime. Installed once under each command's name in
# share/bash-completion/completions/, where bash-completion loads it on the
# first completion of that command; it needs nothing of bash-completion.
#
# The options are read from the program's own -h at each completion, so they
# cannot drift from what the program accepts: every line of the help that
# starts with blanks and an option ("  -s SIZE  ...", "  -q, --quiet  ...",
# "  --svg FILE  ..."). A value whose name in the help is FILE (or ends in
# FILE) completes as a file name, DIR as a folder; other values get nothing.
# A line "--ack-..." stands for the options of the family of the line before
# it under that prefix ("--data-loss" gives "--ack-loss"), as drel-relay's
# help says.

# Prints "OPTION VALUE" for each option of the help of command $1, VALUE
# the name of its value, empty when it takes none. An option line starts
# with blanks and a dash; its options, separated by ", ", each with the name
# of its value, run up to the gap of two blanks before the description.
_drel_options()
{
    local line head part name value last family="" mirror
    local -a listed=() parts=()
    while IFS= read -r line; do
        [[ $line =~ ^[[:space:]]+(-.*)$ ]] || continue
        head=${BASH_REMATCH[1]%%  *}
        if [[ $head =~ ^(--[[:alnum:]]+-)\.\.\.$ ]]; then
            mirror=${BASH_REMATCH[1]}
            for part in "${listed[@]}"; do
                [[ -n $family && $part == "$family"* ]] && printf '%s\n' "$mirror${part#"$family"}"
            done
            continue
        fi
        IFS=, read -ra parts <<<"$head"
        last=""
        for part in "${parts[@]}"; do
            part=${part# }
            name=${part%%[ =]*}
            value=${part#"$name"}
            value=${value#[ =]}
            value=${value%% *}  # its first word: a description may follow one blank on
            [[ $name =~ ^--?[[:alnum:]][-[:alnum:]]*$ ]] || continue
            listed+=("$name $value")
            printf '%s\n' "$name $value"
            last=$name
        done
        # The family of the line's last option: "--data-" of "--data-loss".
        family=""
        [[ $last =~ ^(--[[:alnum:]]+-) ]] && family=${BASH_REMATCH[1]}
    done < <(LC_ALL=C "$1" -h 2>/dev/null </dev/null)
}

# Completes $1 as a file name (what "f"), a folder ("d") or a command ("c").
_drel_complete_as()
{
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    case $1 in
    d) COMPREPLY+=($(compgen -d -- "$2")) ;;
    c) COMPREPLY+=($(compgen -c -- "$2") $(compgen -f -- "$2")) ;;
    *) COMPREPLY+=($(compgen -f -- "$2")) ;;
    esac
}

# What a value named $1 in the help is: "f" a file, "d" a folder, "" neither.
_drel_value_kind()
{
    case $1 in
    *DIR) echo d ;;
    *FILE | PATH) echo f ;;
    esac
}

_drel_complete()
{
    local cmd=$1 cur=$2
    COMPREPLY=()

    # The operands that are files, counted from 1, by command.
    local -a file_operands=()
    local after_dashdash=""  # what a command takes after "--"
    case ${cmd##*/} in
    drel-send) file_operands=(4) ;;   # receiver_address receiver_port local_port file
    drel-trace) file_operands=(1) ;;  # [trace]
    drel-check | drel-vtime) after_dashdash=command ;;
    esac

    local -A value_of=()
    local name value
    while read -r name value; do
        value_of[$name]=$value
    done < <(_drel_options "$cmd")

    # The words so far, "--opt" "=" "value" joined again into "--opt=value"
    # (bash splits at "="), with the index of the word under completion.
    local -a words=()
    local i j w join=0 dashdash_raw=-1
    for ((i = 0; i <= COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((join)); then
            words[-1]+=$w
            join=0
        elif [[ $w == "=" && ${#words[@]} -gt 1 && ${words[-1]} == --* && ${words[-1]} != *=* ]]; then
            words[-1]+="="
            join=1
        else
            words+=("$w")
            [[ $w == "--" && $dashdash_raw -lt 0 && $i -lt $COMP_CWORD ]] && dashdash_raw=$i
        fi
    done
    local cword=$((${#words[@]} - 1))

    # Walk the words before the current one: options, their values, operands.
    local operand=0 options_done=0 expect=""
    for ((i = 1; i < cword; i++)); do
        w=${words[i]}
        if [[ -n $expect ]]; then
            expect=""
        elif ((!options_done)) && [[ $w == "--" ]]; then
            options_done=1
        elif ((!options_done)) && [[ $w == --*=* ]]; then
            :
        elif ((!options_done)) && [[ $w == --?* ]]; then
            [[ -n ${value_of[$w]} ]] && expect=$w
        elif ((!options_done)) && [[ $w == -?* ]]; then
            # Short options, one or a cluster: the first that takes a value
            # takes the rest of the word, or the next word when none is left.
            for ((j = 1; j < ${#w}; j++)); do
                if [[ -n ${value_of[-${w:j:1}]} ]]; then
                    ((j == ${#w} - 1)) && expect=-${w:j:1}
                    break
                fi
            done
        else
            operand=$((operand + 1))
        fi
    done
    w=${words[cword]}

    # A command after "--" (drel-check): its name, then its own words.
    if ((options_done)) && [[ $after_dashdash == command ]]; then
        if ((dashdash_raw + 1 == COMP_CWORD)); then
            _drel_complete_as c "$cur"
        elif declare -F _command_offset >/dev/null; then
            _command_offset $((dashdash_raw + 1))
        else
            _drel_complete_as f "$cur"
        fi
        return
    fi
    # The value of an option: "--svg FILE" or "--svg=FILE".
    if [[ -n $expect || ($options_done -eq 0 && $w == --*=*) ]]; then
        [[ -n $expect ]] || expect=${w%%=*}
        local kind
        kind=$(_drel_value_kind "${value_of[$expect]}")
        [[ -n $kind ]] && _drel_complete_as "$kind" "$cur"
        return
    fi
    if ((!options_done)) && [[ $cur == -* ]]; then
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "${!value_of[*]}" -- "$cur"))
        return
    fi
    local n
    for n in "${file_operands[@]}"; do
        if ((operand + 1 == n)); then
            _drel_complete_as f "$cur"
            return
        fi
    done
}

complete -F _drel_complete drel-send drel-trace drel-relay drel-check drel-vtime
