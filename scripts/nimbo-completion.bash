# Bash completion for nimbo: the tool names after `nimbo`, file names after
# a tool. The names come from the nimbo that would run (`nimbo --list`), so
# the list always matches the installation.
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
  compopt -o default 2>/dev/null
  COMPREPLY=()
}

complete -F _nimbo nimbo
