# bash completion for the Folvane programs. The same script is installed under each
# program's name; it completes the options that the program's own --help lists, and
# file names everywhere else.
_folvane_complete() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $cur == -* ]]; then
        local options
        options=$(LC_ALL=C "$1" --help 2>/dev/null | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z0-9-]*' | tr -d ' ,' | sort -u)
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    COMPREPLY=()
}
complete -F _folvane_complete -o default -o bashdefault "${BASH_SOURCE[0]##*/}"
