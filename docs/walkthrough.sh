# First steps with a running Quib (start it with ./scripts/run in another terminal), from the
# repository's root: make a workspace and a request, send it, and read the response and its body
# (as text, with jq); then send a POST with a JSON body and print the JSON the server read.
# README.md shows these lines as they stand (a test checks that it does, and runs them there).
build/shell/quib-app/quib call models_upsert '{"model":{"model":"workspace","id":"wk_walkthrough","name":"Walkthrough"}}'
build/shell/quib-app/quib call models_upsert '{"model":{"model":"http_request","id":"rq_walkthrough","workspaceId":"wk_walkthrough","name":"Example","method":"GET","url":"https://example.com/"}}'
response=$(build/shell/quib-app/quib call cmd_send_http_request '{"requestId":"rq_walkthrough"}')
echo "$response" | jq .
response_id=$(echo "$response" | jq -r .id)
build/shell/quib-app/quib call cmd_http_response_body "{\"responseId\":\"$response_id\"}" | jq -r .content
build/shell/quib-app/quib call models_upsert '{"model":{"model":"http_request","id":"rq_post","workspaceId":"wk_walkthrough","name":"Post","method":"POST","url":"https://httpbin.org/post","bodyType":"application/json","body":{"text":"{\"name\":\"Ann\"}"},"headers":[{"name":"Content-Type","value":"application/json"}]}}' > /dev/null
post_id=$(build/shell/quib-app/quib call cmd_send_http_request '{"requestId":"rq_post"}' | jq -r .id)
build/shell/quib-app/quib call cmd_http_response_body "{\"responseId\":\"$post_id\"}" | jq -r .content | jq .json
