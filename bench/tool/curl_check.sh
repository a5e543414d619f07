#!/usr/bin/env bash
# The reachability part of the tool's check made with curl and bash's TCP connect: the regional
# server, the token exchange, the host list, an HTTPS GET of every server that is neither a
# storage nor a backup server (and of the REST host), and a TCP connect to every address of every
# listed server and of the REST host. Runs inside the testbed.
#   curl_check.sh LOGIN REGISTRATION_TOKEN REST_HOST
set -euo pipefail
login=$1
token=$2
rest=$3
bundle=${KESTRIN_TESTBED_CA_BUNDLE:?run inside testbed/run}
origin="Origin: https://portal.kestrin.example"
rest_curl=(curl -sS --fail --proto =https --cacert "$bundle" -H "$origin")

escaped=$(printf '%s' "$login" | sed 's/@/%40/g')
dc=$("${rest_curl[@]}" "https://$rest/api/1/accounts/?login=$escaped" |
     sed -n 's/.*"server_url" *: *"\([^"]*\)".*/\1/p')
jwt=$("${rest_curl[@]}" -H "Content-Type: application/x-www-form-urlencoded" \
      --data-raw "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=$token" "$dc/api/2/idp/token" |
      sed -n 's/.*"access_token" *: *"\([^"]*\)".*/\1/p')
hosts=$("${rest_curl[@]}" -X POST -H "Content-Length: 0" -H "Authorization: Bearer $jwt" "$dc/api/1/users/self/hosts" |
        tr '{' '\n' | sed -n 's/.*"host" *: *"\([^"]*\)".*"name" *: *"\([^"]*\)".*"port" *: *\([0-9]*\).*/\1 \2 \3/p')
hosts=$(printf '%s\n%s web 443\n' "$hosts" "$rest")

failed=0
while read -r host name port; do
  [ -n "$host" ] || continue
  if [ "$name" != storage ] && [ "$name" != backup_server ]; then
    curl -sS -o /dev/null --max-time 30 "https://$host:$port/" || true
  fi
done <<< "$hosts"
while read -r host name port; do
  [ -n "$host" ] || continue
  for address in $(getent ahosts "$host" | awk '$2 == "STREAM" {print $1}' | sort -u); do
    timeout 10 bash -c "exec 3<>/dev/tcp/$address/$port" 2>/dev/null || failed=$((failed + 1))
  done
done <<< "$hosts"
exit $((failed > 0 ? 4 : 0))
