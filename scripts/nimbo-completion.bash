# Bash completion for nimbo: the tool names after `nimbo`, file names after
# a tool. The tools are the programs in libexec/nimbo beside the nimbo that
# would run, so the list always matches the installation.
_nimbo_tools() {
  local exe
  exe=$(type -P "$1") || return
  exe=$(readlink -f "$exe") || return
  local dir="${exe%/*}/../libexec/nimbo" tool
  for tool in "$dir"/*; do
    [[ -f $tool && -x $tool ]] && printf '%s\n' "${tool##*/}"
  done
}

_nimbo() {
  local cur="${COMP_WORDS[COMP_CWORD]}"
  if [[ $COMP_CWORD -eq 1 ]]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(_nimbo_tools "${COMP_WORDS[0]}")"$'\n--help\n--version' -- "$cur"))
    return
  fi
  compopt -o default 2>/dev/null
  COMPREPLY=()
}

complete -F _nimbo nimbo
