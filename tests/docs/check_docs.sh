#!/usr/bin/env bash
# The completion's tables come from the file this sources.
# shellcheck disable=SC2154
# The manual pages and the bash completion against the programs' own --help:
# the same commands, options, option values, profiles and control lines, so
# that a change to a program without its page or completion fails here.
#
#   check_docs.sh vxgsm VXGSM VXGSM_SIM MAN_PAGE COMPLETION
#   check_docs.sh vxgsm-sim VXGSM_SIM MAN_PAGE
#   check_docs.sh vxgsm-gui VXGSM_GUI MAN_PAGE
#   check_docs.sh vxgsmd VXGSMD MAN_PAGE CONF_PAGE COMPLETION EXAMPLE_CONF
set -euo pipefail

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# Compares two word lists as sets.
same_set() {
  local what="$1" expected actual
  expected="$(tr ' ' '\n' <<<"$2" | sed '/^$/d' | sort -u)"
  actual="$(tr ' ' '\n' <<<"$3" | sed '/^$/d' | sort -u)"
  [ "$expected" = "$actual" ] ||
    fail "$what differ (< --help, > documented):"$'\n'"$(diff <(echo "$expected") <(echo "$actual") | grep '^[<>]')"
}

# A page as plain text: escapes and font changes gone.
man_text() {
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g' -e 's/"//g' "$1"
}

# The heads of the items (the line after .TP) in section $2, macros removed,
# brackets as blanks.
man_items() {
  man_text "$1" | awk -v section="$2" '
    /^\.SH/ { sub(/^\.SH */, ""); inside = ($0 == section); next }
    inside && take { sub(/^\.[A-Z]+ */, ""); gsub(/[][|]/, " "); print; take = 0; next }
    inside && /^\.TP/ { take = 1 }'
}

# A command line's first word, with the subcommand of pdu and phonebook
# ("phonebook_write"), one per line.
command_heads() {
  awk '{ if (($1 == "pdu" || $1 == "phonebook") && $2 ~ /^[a-z]+$/) print $1 "_" $2; else print $1 }' |
    sort -u
}

# Every --option a text names.
options_in() {
  grep -o -- '--[a-z][a-z0-9-]*' | sort -u | tr '\n' ' '
}

check_vxgsm() {
  local vxgsm="$1" sim="$2" page="$3" completion="$4" help
  help="$("$vxgsm" --help)"

  # Commands: the words that open a line of the command list (and the parts of
  # a line that lists several, split at ", "), with the subcommand of pdu and
  # phonebook.
  local heads commands subcommands
  heads="$(grep -E '^  [a-z]' <<<"$help" | sed -E 's/^ +//; s/ {2,}.*//' | sed 's/, /\n/g' |
    command_heads)"
  commands="$(cut -d_ -f1 <<<"$heads" | sort -u | tr '\n' ' ')"
  local options values
  options="$(options_in <<<"$help")"

  # shellcheck disable=SC1090
  source "$completion"
  same_set "completion commands" "$commands" "$_vxgsm_commands"
  local completed="$_vxgsm_global_options" c
  for c in "${!_vxgsm_command_options[@]}"; do completed+=" ${_vxgsm_command_options[$c]}"; done
  same_set "completion options" "$options --help" "$completed"
  for c in pdu phonebook; do
    subcommands="$(sed -n "s/^${c}_//p" <<<"$heads" | tr '\n' ' ')"
    same_set "completion subcommands of $c" "$subcommands" "${_vxgsm_subcommands[$c]}"
  done
  # Options with a list of lower-case values in the help: "--coding auto|7bit|...".
  # --memory lists the phone book's lists on the phonebook line.
  while read -r line; do
    local option="${line%% *}" list="${line#* }" key
    key="$option"
    [ "$option" = "--memory" ] && key="phonebook --memory"
    values="$(tr '|' '\n' <<<"$list" | grep -E '^[a-z0-9-]+$' | tr '\n' ' ')" || continue
    same_set "completion values of $key" "$values" "${_vxgsm_values[$key]:-}"
  done < <(grep -oE -- '--[a-z0-9-]+ [A-Za-z0-9-]+(\|[A-Za-z0-9-]+)+' <<<"$help" | sort -u)
  same_set "completion profiles" "$(sed -n 's/^profiles: //p' <<<"$("$sim" --help)")" \
    "$_vxgsm_profiles"

  same_set "manual page options" "$options --help" "$(man_text "$page" | options_in)"
  same_set "manual page commands" "$heads" "$(man_items "$page" COMMANDS | command_heads)"

  check_completion
}

# What the completion offers for a command line typed so far.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  _vxgsm
  echo "${COMPREPLY[*]}"
}

check_completion() {
  local cases=(
    "commands|vxgsm |${_vxgsm_commands//$'\n'/ }"
    "a profile after --sim|vxgsm --sim nokia-7|nokia-7110"
    "a command after --sim PROFILE|vxgsm --sim zte inf|info"
    "a command after --sim alone|vxgsm --sim dri|drivers"
    "a profile or a command after --sim|vxgsm --sim s|samsung-c120 se-t630 siemens-a65 siemens-mc35i send status sierra simcom-sim340"
    "a command after an option's value|vxgsm --baud 115200 pho|phonebook"
    "command options|vxgsm send --co|--coding"
    "option values|vxgsm send --coding u|ucs2"
    "values that depend on the command|vxgsm phonebook --memory mi|missed"
    "message memories|vxgsm list --memory S|SM SR"
    "subcommands|vxgsm pdu |decode encode"
    "subcommands after options|vxgsm --json phonebook f|find"
  )
  local entry name line expected words
  for entry in "${cases[@]}"; do
    IFS='|' read -r name line expected <<<"$entry"
    read -ra words <<<"$line"
    [[ "$line" == *" " ]] && words+=("")
    local got
    got="$(complete_line "${words[@]}")"
    same_set "completion of \"$line\" ($name)" "$expected" "$got"
  done
}

check_vxgsm_sim() {
  local sim="$1" page="$2" help
  help="$("$sim" --help)"
  same_set "manual page options" "$(options_in <<<"$help") --help" "$(man_text "$page" | options_in)"
  local profiles
  profiles="$(man_text "$page" | awk '/^\.SH PROFILES/ {inside = 1; next} /^\.SH/ {inside = 0}
    inside && /^\.BR? / {sub(/^\.BR? /, ""); sub(/ ?[,;]$/, ""); print}' | tr '\n' ' ')"
  same_set "manual page profiles" "$(sed -n 's/^profiles: //p' <<<"$help")" "$profiles"
  same_set "manual page control lines" \
    "$(sed -n '/^control lines:/,$p' <<<"$help" | tail -n +2 | awk '{print $1}' | tr '\n' ' ')" \
    "$(man_items "$page" "CONTROL LINES" | awk '{print $1}' | tr '\n' ' ')"
}

check_vxgsm_gui() {
  local gui="$1" page="$2" usage
  usage="$(QT_QPA_PLATFORM=offscreen "$gui" --help 2>/dev/null | head -n 1)"
  same_set "manual page options" \
    "$(grep -oE '\[(d|--[a-z-]+)' <<<"$usage" | tr -d '[' | tr '\n' ' ')" \
    "$(man_items "$page" OPTIONS | awk '{print $1}' | tr '\n' ' ')"
}

# The options named in each command's entry of vxgsmd --help: from its line to
# the next command or the blank line, "COMMAND option option ...".
vxgsmd_command_blocks() {
  awk '/^  [a-z]/ { if (c) print c; c = $0; next }
    /^$/ { if (c) print c; c = ""; next }
    c { c = c " " $0 }
    END { if (c) print c }' <<<"$1" |
    while read -r c rest; do echo "$c $(options_in <<<"$rest")"; done
}

check_vxgsmd() {
  local vxgsmd="$1" page="$2" conf_page="$3" completion="$4" example="$5" help
  help="$("$vxgsmd" --help)"
  local commands options
  commands="$(grep -E '^  [a-z]' <<<"$help" | awk '{print $1}' | tr '\n' ' ')"
  options="$(options_in <<<"$help") --help"

  # shellcheck disable=SC1090
  source "$completion"
  same_set "completion commands" "$commands" "$_vxgsmd_commands"
  local completed="$_vxgsmd_global_options" c
  for c in "${!_vxgsmd_command_options[@]}"; do completed+=" ${_vxgsmd_command_options[$c]}"; done
  same_set "completion options" "$options" "$completed"
  local command command_options
  while read -r command command_options; do
    same_set "completion options of $command" "$command_options" \
      "${_vxgsmd_command_options[$command]:-}"
  done < <(vxgsmd_command_blocks "$(sed -n '/^  [a-z]/,/^$/p' <<<"$help")")
  same_set "completion values of --on-doubt" \
    "$(grep -oE -- '--on-doubt [a-z|]+' <<<"$help" | head -n 1 | cut -d' ' -f2 | tr '|' ' ')" \
    "${_vxgsmd_values[--on-doubt]}"
  same_set "completion values of --state" \
    "$(sed -n '/^  outbox/,/)/p' <<<"$help" | tr -d '\n' | sed 's/.*(//; s/).*//; s/,/ /g')" \
    "${_vxgsmd_values[--state]}"
  local cases=(
    "commands|vxgsmd |$_vxgsmd_commands"
    "a command after an option's value|vxgsmd --database g.db ou|outbox"
    "command options|vxgsmd send --on|--on-doubt"
    "option values|vxgsmd outbox --state in|in_doubt"
    "values after a command's words|vxgsmd send +4912345 hi --on-doubt r|resend"
    "no modem names|vxgsmd send +4912345 hi --modem s|"
  )
  local entry name line expected words got
  for entry in "${cases[@]}"; do
    IFS='|' read -r name line expected <<<"$entry"
    read -ra words <<<"$line"
    [[ "$line" == *" " ]] && words+=("")
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    _vxgsmd
    got="${COMPREPLY[*]}"
    same_set "completion of \"$line\" ($name)" "$expected" "$got"
  done

  same_set "manual page options" "$options" "$(man_text "$page" | options_in)"
  same_set "manual page commands" "$commands" \
    "$(man_items "$page" COMMANDS | awk '{print $1}' | tr '\n' ' ')"

  # The configuration keys as the program names them when it meets an unknown one.
  local scratch keys section
  scratch="$(mktemp -d)"
  printf '[gateway]\nunknown = 1\n[modem m]\nport = /dev/null\nunknown = 1\n[webhook w]\nunknown = 1\n' \
    >"$scratch/conf"
  keys="$("$vxgsmd" --config "$scratch/conf" --check-config || true)"
  for section in "gateway|THE [gateway] SECTION" "modem|THE [modem NAME] SECTIONS" \
    "webhook|THE [webhook NAME] SECTIONS"; do
    local want heading="${section#*|}"
    section="${section%%|*}"
    want="$(grep -F "in [$section" <<<"$keys" | sed 's/.*the keys are //; s/\.$//; s/,/ /g; s/ and / /')"
    [ -n "$want" ] || fail "vxgsmd --check-config named no keys of [$section]"
    same_set "configuration page keys of [$section]" "$want" \
      "$(man_items "$conf_page" "$heading" | awk '{print $1}' | tr '\n' ' ')"
    # Each key says what it is when it is not set.
    local undefaulted
    undefaulted="$(man_text "$conf_page" | awk -v section="$heading" '
      /^\.SH/ { sub(/^\.SH */, ""); inside = ($0 == section); next }
      inside && /^\.TP/ { if (key != "" && text !~ /[Dd]efault|Required/) print key; key = ""; text = ""; head = 1; next }
      inside && head { sub(/^\.[A-Z]+ */, ""); key = $1; head = 0; next }
      inside { text = text " " $0 }
      END { if (key != "" && text !~ /[Dd]efault|Required/) print key }')"
    [ -z "$undefaulted" ] || fail "configuration page keys without a default: $undefaulted"
    # The example shows every key, those left at their default commented out.
    same_set "example configuration keys of [$section]" "$want" \
      "$(awk -v section="$section" '/^#?\[/ { sub(/^#/, ""); inside = index($0, "[" section) == 1; next }
        inside && /^#?[a-z_]+ =/ { sub(/^#/, ""); print $1 }' "$example" | tr '\n' ' ')"
  done
  # It is valid as it stands, and with every key set.
  "$vxgsmd" --config "$example" --check-config >/dev/null ||
    fail "the example configuration is not valid: $("$vxgsmd" --config "$example" --check-config)"
  printf '#!/bin/sh\n' >"$scratch/hook"
  chmod +x "$scratch/hook"
  printf 'a-token\n' >"$scratch/tokens"
  chmod 600 "$scratch/tokens"
  printf 'secret\n' >"$scratch/secret"
  sed -e 's/^#\([a-z_]* =\)/\1/' -e 's/^#\(\[[a-z]\)/\1/' \
    -e "s|^on_receive = .*|on_receive = $scratch/hook|" \
    -e "s|^token_file = .*|token_file = $scratch/tokens|" \
    -e "s|^secret_file = .*|secret_file = $scratch/secret|" "$example" >"$scratch/all.conf"
  "$vxgsmd" --config "$scratch/all.conf" --check-config >/dev/null ||
    fail "the example configuration with every key set is not valid: $("$vxgsmd" --config "$scratch/all.conf" --check-config)"
  rm -rf "$scratch"
}

case "$1" in
  vxgsm) check_vxgsm "$2" "$3" "$4" "$5" ;;
  vxgsm-sim) check_vxgsm_sim "$2" "$3" ;;
  vxgsm-gui) check_vxgsm_gui "$2" "$3" ;;
  vxgsmd) check_vxgsmd "$2" "$3" "$4" "$5" "$6" ;;
  *) echo "unknown program $1" && exit 2 ;;
esac
exit "$failed"
