# Bash completion for nimbo: the tool names after `nimbo`; after a tool, its
# option names for a word starting with "-", the choices of an argument or
# option value that has a list of them (an orientation code, say), and file
# names otherwise. Names and choices come from the nimbo that would run
# (`nimbo --list`, `nimbo <tool> --declaration`), so they always match the
# installation.

# The choices in a declaration's limits field ("choices=a,b any-case"), one
# a line; lower case when any-case and the word being completed is lower case.
_nimbo_choices() {
  local limits=$1 cur=$2 word list=""
  for word in $limits; do
    [[ $word == choices=* ]] && list=${word#choices=}
  done
  [[ -z $list ]] && return
  if [[ " $limits " == *" any-case "* && -n $cur && $cur == "${cur,,}" ]]; then
    list=${list,,}
  fi
  printf '%s\n' ${list//,/ }
}

# Whether a word is an option word rather than a value: "-" or "--" and a
# letter ("-3" and "-0.5" are values).
_nimbo_is_option() {
  [[ $1 == -[A-Za-z]* || $1 == --[A-Za-z]* ]]
}

_nimbo() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  if [[ $COMP_CWORD -eq 1 ]]; then
    local IFS=$'\n' tools
    tools=$("${COMP_WORDS[0]}" --list 2>/dev/null)
    COMPREPLY=($(compgen -W "$tools"$'\nhelp\n--help\n--version' -- "$cur"))
    return
  fi
  if [[ $COMP_CWORD -eq 2 && ${COMP_WORDS[1]} == help ]]; then
    local IFS=$'\n' tools
    tools=$("${COMP_WORDS[0]}" --list 2>/dev/null)
    COMPREPLY=($(compgen -W "$tools" -- "$cur"))
    return
  fi

  # The tool's declaration: argument limits in order, option names with
  # their smallest and largest count of values and their limits.
  local -a arg_limits=() opt_names=() opt_least=() opt_most=() opt_limits=()
  local repeated=0 type name kind third limits rest counts
  while IFS=$'\t' read -r type name kind third limits rest; do
    case $type in
      argument)
        arg_limits+=("$limits")
        [[ $third == *repeated ]] && repeated=1
        ;;
      option)
        counts=(${third//,/ })
        opt_names+=("$name")
        opt_least+=("$(printf '%s\n' "${counts[@]}" | sort -n | head -n1)")
        opt_most+=("$(printf '%s\n' "${counts[@]}" | sort -n | tail -n1)")
        opt_limits+=("$limits")
        ;;
    esac
  done < <("${COMP_WORDS[0]}" "${COMP_WORDS[1]}" --declaration 2>/dev/null)

  # Walk the words before the one being completed as the tool does: options
  # anywhere, "--" ends them, an option takes its values after it.
  local i k w ended=0 positional=0 taken=0 least=0 most=0 value_limits=""
  for ((i = 2; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if ((!ended)) && [[ $w == -- ]]; then
      ended=1 most=0
      continue
    fi
    if ((!ended)) && _nimbo_is_option "$w"; then
      most=0
      for k in "${!opt_names[@]}"; do
        if [[ ${opt_names[k]} == "$w" ]]; then
          taken=0 least=${opt_least[k]} most=${opt_most[k]} value_limits=${opt_limits[k]}
        fi
      done
      continue
    fi
    if ((taken < most)) && { ((taken < least)) || [[ $w =~ ^[-+]?[0-9.] ]]; }; then
      ((taken++))
      continue
    fi
    most=0
    ((positional++))
  done

  if ((!ended)) && [[ $cur == -* ]] && ((taken >= least)); then
    COMPREPLY=($(compgen -W "${opt_names[*]} --" -- "$cur"))
    return
  fi
  local choices=""
  if ((taken < most)); then
    choices=$(_nimbo_choices "$value_limits" "$cur")
  elif ((${#arg_limits[@]})); then
    ((positional >= ${#arg_limits[@]})) && ((repeated)) && positional=$((${#arg_limits[@]} - 1))
    ((positional < ${#arg_limits[@]})) && choices=$(_nimbo_choices "${arg_limits[positional]}" "$cur")
  fi
  if [[ -n $choices ]]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$choices" -- "$cur"))
    return
  fi
  compopt -o default 2>/dev/null
  COMPREPLY=()
}

complete -F _nimbo nimbo
