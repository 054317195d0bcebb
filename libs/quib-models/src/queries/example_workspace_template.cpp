// The example workspace's template (see example_workspace.hpp). The demo API's accounts are
// public practice accounts; their password guards nothing.
#include "quib/models/example_workspace.hpp"

namespace quib::models {

// Two kinds of marker share this text. `{{NAME}}` is filled in at seeding, and each name needs a
// row in `kPlaceholders`: one without a row would stay in the stored record as literal text. `${[
// ... ]}` is left alone by the seeding and is stored as part of the field. The two can nest: in
// Posts by the first user, `{{RQ_LIST_USERS}}` sits inside the `request` argument of a
// `response.body.path` expression, so it must be spelled exactly as in the `id` of List users, or
// the expression would name no seeded request.
std::string_view example_workspace_template() {
  // In this raw string `\n` and `\"` reach the JSON parser as written, as its own escapes. Several
  // values depend on each other. The folder token's `ttl` of 3000 matches the 50 minutes in its
  // description (3000 / 60 = 50), so change both together. Log in sets its authentication to
  // `none` because the folder's token is read from Log in's own response. Another User overrides
  // `user_id` and `username` but not `password`, so both accounts must accept the base one. In
  // Create a post `${[ user_id ]}` has no quotes, so the body carries a number: `"userId": 1`, or
  // 2 under Another User.
  static constexpr std::string_view kTemplate = R"json({
  "workspaces": [
    {
      "id": "{{WORKSPACE}}",
      "name": "Example Workspace",
      "description": "A small tour of Quib. Every request here talks to the [Quib demo API](https://demo-api.quib.app), a public practice server with sample posts, users and todos. Nothing here needs an account.\n\n1. Open **Getting Started / List posts** and press Send\n2. Open **Variables / Get the current user**, then switch the environment in the top-left to change which user it fetches\n3. Open **Chaining / Posts by the first user** to see how one request reads a value out of another request's response\n4. Open **Authentication / Get my profile** to see a login token used for you\n\nDelete this workspace whenever you're done with it."
    }
  ],
  "environments": [
    {
      "id": "{{ENV_BASE}}",
      "workspaceId": "{{WORKSPACE}}",
      "name": "Global Variables",
      "public": true,
      "parentModel": "workspace",
      "variables": [
        {
          "enabled": true,
          "name": "base_url",
          "value": "https://demo-api.quib.app"
        },
        {
          "enabled": true,
          "name": "user_id",
          "value": "1"
        },
        {
          "enabled": true,
          "name": "username",
          "value": "ada"
        },
        {
          "enabled": true,
          "name": "password",
          "value": "demo-password"
        }
      ]
    },
    {
      "id": "{{ENV_USER_2}}",
      "workspaceId": "{{WORKSPACE}}",
      "name": "Another User",
      "public": true,
      "parentModel": "environment",
      "color": "#c084fc",
      "variables": [
        {
          "enabled": true,
          "name": "user_id",
          "value": "2"
        },
        {
          "enabled": true,
          "name": "username",
          "value": "grace"
        }
      ]
    }
  ],
  "folders": [
    {
      "id": "{{FOLDER_BASICS}}",
      "workspaceId": "{{WORKSPACE}}",
      "name": "Getting Started",
      "sortPriority": 1,
      "description": "Plain requests. Send one, then look through the response tabs: Body, Headers, Cookies, and Timeline."
    },
    {
      "id": "{{FOLDER_VARIABLES}}",
      "workspaceId": "{{WORKSPACE}}",
      "name": "Variables",
      "sortPriority": 2,
      "description": "Anything wrapped in `${[ ... ]}` is a template. Variables come from the environment selected in the top-left, and sub-environments override the base values."
    },
    {
      "id": "{{FOLDER_CHAINING}}",
      "workspaceId": "{{WORKSPACE}}",
      "name": "Chaining",
      "sortPriority": 3,
      "description": "The `response()` template function reads a value out of another request's response, sending that request first if it has to. Put the cursor in a URL and press Ctrl+Space to insert one."
    },
    {
      "id": "{{FOLDER_AUTH}}",
      "workspaceId": "{{WORKSPACE}}",
      "name": "Authentication",
      "sortPriority": 4,
      "description": "This folder sets Bearer auth to the token from the **Log in** response. Every request inside inherits it, so the token lives in one place. When the last login is more than 50 minutes old, Quib logs in again before sending.",
      "authenticationType": "bearer",
      "authentication": {
        "token": "${[ response.body.path(request='{{RQ_LOG_IN}}', path='$.accessToken', behavior='ttl', ttl='3000') ]}"
      }
    }
  ],
  "httpRequests": [
    {
      "id": "{{RQ_LIST_POSTS}}",
      "workspaceId": "{{WORKSPACE}}",
      "folderId": "{{FOLDER_BASICS}}",
      "name": "List posts",
      "method": "GET",
      "url": "${[ base_url ]}/posts",
      "sortPriority": 1,
      "description": "Query parameters live in the Params tab. Try raising `limit`.",
      "urlParameters": [
        {
          "enabled": true,
          "name": "limit",
          "value": "5"
        }
      ]
    },
    {
      "id": "{{RQ_GET_POST}}",
      "workspaceId": "{{WORKSPACE}}",
      "folderId": "{{FOLDER_BASICS}}",
      "name": "Get a post",
      "method": "GET",
      "url": "${[ base_url ]}/posts/1",
      "sortPriority": 2,
      "description": "Change the ID at the end of the URL and send again."
    },
    {
      "id": "{{RQ_CREATE_POST}}",
      "workspaceId": "{{WORKSPACE}}",
      "folderId": "{{FOLDER_BASICS}}",
      "name": "Create a post",
      "method": "POST",
      "url": "${[ base_url ]}/posts",
      "sortPriority": 3,
      "description": "Posts you create are only visible to you, and go back to the sample data after an hour. Put the new ID into **Get a post** to read it back.",
      "bodyType": "application/json",
      "headers": [
        {
          "enabled": true,
          "name": "Content-Type",
          "value": "application/json"
        }
      ],
      "body": {
        "text": "{\n  \"title\": \"Hello from Quib\",\n  \"body\": \"Templates work inside bodies too\",\n  \"userId\": ${[ user_id ]}\n}"
      }
    },
    {
      "id": "{{RQ_CURRENT_USER}}",
      "workspaceId": "{{WORKSPACE}}",
      "folderId": "{{FOLDER_VARIABLES}}",
      "name": "Get the current user",
      "method": "GET",
      "url": "${[ base_url ]}/users/${[ user_id ]}",
      "sortPriority": 1,
      "description": "Switch to the **Another User** environment in the top-left and send again. Hover a template in the URL to see what it resolves to."
    },
    {
      "id": "{{RQ_TODOS}}",
      "workspaceId": "{{WORKSPACE}}",
      "folderId": "{{FOLDER_VARIABLES}}",
      "name": "List the user's todos",
      "method": "GET",
      "url": "${[ base_url ]}/users/${[ user_id ]}/todos",
      "sortPriority": 2,
      "description": "The same `user_id` variable, used in a different request. Disable the `completed` parameter to see finished todos too.",
      "urlParameters": [
        {
          "enabled": true,
          "name": "completed",
          "value": "false"
        }
      ]
    },
    {
      "id": "{{RQ_LIST_USERS}}",
      "workspaceId": "{{WORKSPACE}}",
      "folderId": "{{FOLDER_CHAINING}}",
      "name": "List users",
      "method": "GET",
      "url": "${[ base_url ]}/users",
      "sortPriority": 1
    },
    {
      "id": "{{RQ_POSTS_BY_FIRST_USER}}",
      "workspaceId": "{{WORKSPACE}}",
      "folderId": "{{FOLDER_CHAINING}}",
      "name": "Posts by the first user",
      "method": "GET",
      "url": "${[ base_url ]}/posts",
      "sortPriority": 2,
      "description": "The `userId` parameter is pulled from the **List users** response with the JSONPath `$[0].id`. If that request hasn't been sent yet, Quib sends it first.",
      "urlParameters": [
        {
          "enabled": true,
          "name": "userId",
          "value": "${[ response.body.path(request='{{RQ_LIST_USERS}}', path='$[0].id') ]}"
        }
      ]
    },
    {
      "id": "{{RQ_LOG_IN}}",
      "workspaceId": "{{WORKSPACE}}",
      "folderId": "{{FOLDER_AUTH}}",
      "name": "Log in",
      "method": "POST",
      "url": "${[ base_url ]}/auth/token",
      "sortPriority": 1,
      "description": "Sends the username and password from the environment and returns a token. Its Auth tab is set to No Auth, so it doesn't try to use the token it's fetching.",
      "authenticationType": "none",
      "bodyType": "application/json",
      "headers": [
        {
          "enabled": true,
          "name": "Content-Type",
          "value": "application/json"
        }
      ],
      "body": {
        "text": "{\n  \"username\": \"${[ username ]}\",\n  \"password\": \"${[ password ]}\"\n}"
      }
    },
    {
      "id": "{{RQ_ME}}",
      "workspaceId": "{{WORKSPACE}}",
      "folderId": "{{FOLDER_AUTH}}",
      "name": "Get my profile",
      "method": "GET",
      "url": "${[ base_url ]}/auth/me",
      "sortPriority": 2,
      "description": "Open the Auth tab: it inherits Bearer auth from the folder, and there's nothing to copy and paste. Check the Timeline tab after sending to see the Authorization header that was sent. To try it as someone else, switch to **Another User** and send **Log in** again."
    }
  ]
})json";
  // The view points into a string literal, which lives as long as the program, so callers may keep
  // it without copying. The text is the same on every call, with the placeholders still in it.
  // Parsed as it stands, it would give records whose ids are the literal marker text, the same for
  // every seeding, so the substitution has to come before the parse.
  return kTemplate;
}

}  // namespace quib::models
