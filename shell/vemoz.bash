# Completion in bash for vemoz, unvemoz and vemozcat. Installed as
# completions/vemoz, with unvemoz and vemozcat linked to it, so that
# bash-completion loads it on the first use of any of the three.

_vemoz() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    case $prev in
    -o | --output)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    -S | --suffix | -T | --threads) return ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-c --stdout -d --decompress -f --force
            -k --keep -l --list --rm -o --output= -q --quiet -r --recursive --raw -S --suffix=
            -t --test -T --threads= -v --verbose --progress --no-progress -h --help
            -V --version' -- "$cur")
        return
    fi
    # Restoring, the files with the suffix; compressing, the others. The
    # folders always, to go into them (or for -r).
    local restoring='' suffix=.vemo word i
    case ${COMP_WORDS[0]##*/} in
    unvemoz | vemozcat) restoring=1 ;;
    esac
    for ((i = 1; i < COMP_CWORD; ++i)); do
        word=${COMP_WORDS[i]}
        case $word in
        --) break ;;
        --decompress | --uncompress | --test | --list) restoring=1 ;;
        --suffix=*) suffix=${word#--suffix=} ;;
        -S) suffix=${COMP_WORDS[i + 1]} ;;
        --*) ;;
        -T) ((++i)) ;;
        -*[dtl]*) restoring=1 ;;
        esac
    done
    compopt -o filenames 2>/dev/null
    local name
    COMPREPLY=()
    while IFS= read -r name; do
        if [[ -d $name ]] || { [[ -n $restoring ]] && [[ $name == *"$suffix" ]]; } ||
            { [[ -z $restoring ]] && [[ $name != *"$suffix" ]]; }; then
            COMPREPLY+=("$name")
        fi
    done < <(compgen -f -- "$cur")
}
complete -F _vemoz vemoz unvemoz vemozcat
