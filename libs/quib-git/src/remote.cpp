// Exchanges with remotes through the git program: fetch, push, the three pulls, clone and the
// credential handed to git's store. What the repository says (branch, remote, its URL, local
// changes) is read with libgit2 first and the repository closed before git starts.
#include <spdlog/spdlog.h>

#include <charconv>

#include "binary.hpp"
#include "quib/codec/ascii.hpp"
#include "quib/codec/utf8.hpp"
#include "repo.hpp"
#include "url_host.hpp"

namespace quib::git {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// The branch libgit2 reports as HEAD among all branches; none when detached or unborn.
Result<Reference> head_branch(git_repository* repo) {
  // The iterator comes back through a raw out-pointer, and the BranchIterator below takes it over,
  // so each later return in the loop frees it.
  git_branch_iterator* raw = nullptr;
  if (int code = git_branch_iterator_new(&raw, repo, GIT_BRANCH_ALL); code < 0) {
    return std::unexpected(failure(code));
  }
  BranchIterator iterator(raw);
  while (true) {
    git_reference* ref_raw = nullptr;
    git_branch_t type{};
    int code = git_branch_next(&ref_raw, &type, iterator.get());
    // GIT_ITEROVER is itself a negative code, so it has to be tested before the general failure
    // check. Otherwise a detached HEAD would come back as an error instead of the empty handle.
    if (code == GIT_ITEROVER) return Reference();
    if (code < 0) return std::unexpected(failure(code));
    Reference ref(ref_raw);
    // Only an exact 1 counts as HEAD; 0 and a negative error code both move on to the next branch.
    // References that do not match are freed at the end of each round.
    if (git_branch_is_head(ref.get()) == 1) return ref;
  }
}

Result<std::string> current_branch_name(git_repository* repo) {
  auto head = head_branch(repo);
  if (!head) return std::unexpected(head.error());
  // An empty handle is no failure in head_branch but becomes one here, since fetch and push need a
  // branch name to pass on.
  if (!*head) return std::unexpected(Error::generic("Failed to get current branch"));
  const char* name = nullptr;
  // The name is borrowed from the reference that head still holds, so it is copied into a string
  // before returning. The order of the test matters too: name may still be null when the call
  // fails, and is_utf8 then never sees it.
  if (git_branch_name(&name, head->get()) < 0 || !codec::is_utf8(name)) {
    return std::unexpected(Error::generic("Failed to get current branch name"));
  }
  return std::string(name);
}

// "origin" wins wherever it stands in the list, and otherwise a sole remote is taken. {"upstream"}
// gives "upstream"; {"fork", "upstream"} gives no_default_remote, because nothing here decides
// between them.
Result<std::string> default_remote_name(git_repository* repo) {
  git_strarray names{};
  if (int code = git_remote_list(&names, repo); code < 0) return std::unexpected(failure(code));
  // The strings belong to libgit2 until git_strarray_dispose frees them, so they are copied first
  // and only the copies are used afterwards.
  std::vector<std::string> list(names.strings, names.strings + names.count);
  git_strarray_dispose(&names);
  if (list.empty()) return std::unexpected(Error::no_default_remote());
  for (const auto& name : list) {
    if (name == "origin") return name;
  }
  if (list.size() == 1) {
    if (!codec::is_utf8(list.front())) return std::unexpected(Error::generic("no remote found"));
    return list.front();
  }
  return std::unexpected(Error::no_default_remote());
}

// A git_remote refers back to its repository, so the returned handle has to be destroyed before
// the repository is.
Result<Remote> lookup_remote(git_repository* repo, const std::string& name) {
  git_remote* raw = nullptr;
  if (int code = git_remote_lookup(&raw, repo, name.c_str()); code < 0) {
    return std::unexpected(failure(code));
  }
  return Remote(raw);
}

// The remote push uses: the branch's pushRemote, remote.pushDefault, the branch's remote, else
// the default remote.
Result<Remote> push_default_remote(git_repository* repo) {
  git_config* config_raw = nullptr;
  if (int code = git_repository_config(&config_raw, repo); code < 0) {
    return std::unexpected(failure(code));
  }
  Config config(config_raw);
  auto head = head_branch(repo);
  if (!head) return std::unexpected(head.error());
  std::optional<std::string> name;
  // Without a HEAD branch there is no name to build the branch keys from, so the whole
  // configuration lookup is passed over and the fallback below decides.
  if (*head) {
    const char* branch = nullptr;
    if (int code = git_branch_name(&branch, head->get()); code < 0) {
      return std::unexpected(failure(code));
    }
    if (!codec::is_utf8(branch)) {
      return std::unexpected(Error::utf8("invalid utf-8 sequence in a branch name"));
    }
    // The array order is the precedence. For branch "main" the keys are branch.main.pushRemote,
    // remote.pushDefault and branch.main.remote; if only the last one is set, to "fork", the first
    // two reads fail and "fork" is used.
    const std::string keys[] = {std::string("branch.") + branch + ".pushRemote",
                                "remote.pushDefault", std::string("branch.") + branch + ".remote"};
    for (const auto& key : keys) {
      git_buf value = GIT_BUF_INIT;
      // Any nonzero code, a key that is not set included, just leads to the next key. The buffer
      // is disposed on both ways out, and on success only after its text has been copied.
      if (git_config_get_string_buf(&value, config.get(), key.c_str()) == 0) {
        name = std::string(value.ptr, value.size);
        git_buf_dispose(&value);
        break;
      }
      git_buf_dispose(&value);
    }
  }
  if (!name) {
    auto fallback = default_remote_name(repo);
    if (!fallback) return std::unexpected(fallback.error());
    name = std::move(*fallback);
  }
  // A configured value that names no existing remote ends in the lookup's failure. The default
  // remote is not tried as a second choice.
  return lookup_remote(repo, *name);
}

// Pulling goes by default_remote_name alone and reads none of the branch or push keys that
// push_default_remote consults, so push and pull may use different remotes in one repository.
Result<Remote> pull_remote(git_repository* repo) {
  auto name = default_remote_name(repo);
  if (!name) return std::unexpected(name.error());
  return lookup_remote(repo, *name);
}

// The fields are owned copies, not pointers into libgit2, so they stay valid after the repository
// and remote handles are gone.
struct RemoteFacts {
  std::string branch;
  std::string remote;
  std::string url;
};

// Branch, remote name and URL, read before git runs; the repository is closed on return.
Result<RemoteFacts> remote_facts(const fs::path& dir, bool for_push) {
  // repo is declared before remote, so it is destroyed after it, which is the order the remote
  // handle needs.
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto branch = current_branch_name(repo->get());
  if (!branch) return std::unexpected(branch.error());
  auto remote = for_push ? push_default_remote(repo->get()) : pull_remote(repo->get());
  if (!remote) return std::unexpected(remote.error());
  const char* name = git_remote_name(remote->get());
  if (name == nullptr) return std::unexpected(Error::generic("Failed to get remote name"));
  if (!codec::is_utf8(name)) return std::unexpected(failure(-1));
  const char* url = git_remote_url(remote->get());
  if (url != nullptr && !codec::is_utf8(url)) return std::unexpected(failure(-1));
  // A remote without a URL is accepted and gives an empty url. Git is addressed by the remote's
  // name, and the URL only goes into the GitNeedsCredentials result.
  return RemoteFacts{std::move(*branch), name, url == nullptr ? std::string() : url};
}

// Unmodified files are left out of the list, so one entry is enough to answer yes, and an
// untracked file counts as much as an edited one. For a directory below the root, status_list
// looks only inside it.
Result<bool> has_uncommitted_changes(const fs::path& dir) {
  auto repo = open_repository(dir);
  if (!repo) return std::unexpected(repo.error());
  auto list = status_list(repo->get(), dir, false);
  if (!list) return std::unexpected(list.error());
  return git_status_list_entrycount(list->get()) > 0;
}

// A URL's scheme, host and path as the WHATWG URL Standard splits them, for git's credential
// store. Special schemes always have a host and at least the path "/".
struct UrlParts {
  // Holds the scheme in lower case. The host stays empty for a URL without an authority and for a
  // file URL that names none or "localhost"; credential_description refuses both.
  std::string scheme;
  std::string host;
  std::string path;
};

Result<UrlParts> parse_url(const std::string& url) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error::generic("Failed to parse remote url " + url + ": " + std::string(why)));
  };
  std::size_t colon = url.find(':');
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The npos test comes first so that url[0] is not looked at for an empty string.
  if (colon == std::string::npos || colon == 0 || !is_alpha(url[0])) {
    return fail("relative URL without a base");
  }
  UrlParts parts;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool digit = c >= '0' && c <= '9';
    if (!is_alpha(c) && !digit && c != '+' && c != '-' && c != '.') {
      return fail("relative URL without a base");
    }
    parts.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  static constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp", "file"};
  bool special = false;
  for (auto s : kSpecial) special = special || parts.scheme == s;
  std::string rest = url.substr(colon + 1);
  if (special) {
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
  }
  // Query and fragment go before the authority is cut out, so a '/' or '@' inside them cannot be
  // taken for the start of the path or the end of the user information.
  auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);
  if (!rest.starts_with("//")) {
    if (special && parts.scheme != "file") return fail("empty host");
    // Without "//" there is no authority: "mailto:x" keeps "x" as its path and an empty host.
    parts.path = rest;
    return parts;
  }
  rest.erase(0, 2);
  // Special schemes other than file skip any further slashes before the host.
  if (special && parts.scheme != "file") {
    while (rest.starts_with('/')) rest.erase(0, 1);
  }
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  parts.path = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // The port follows the first ':' outside an IPv6 address's brackets.
  std::size_t port = 0;
  // In "[::1]:8080" the colons at 1 and 2 lie inside the brackets, so the loop stops at 5 and the
  // host is "[::1]". With no such colon, port ends equal to authority.size() and the block below
  // is passed over.
  for (bool bracket = false; port < authority.size(); ++port) {
    if (authority[port] == '[') bracket = true;
    if (authority[port] == ']') bracket = false;
    if (authority[port] == ':' && !bracket) break;
  }
  if (port < authority.size()) {
    const std::string_view digits = std::string_view(authority).substr(port + 1);
    unsigned number = 0;
    // from_chars reports a number too large for unsigned through ec and stops at the first
    // character that is no digit, so the end check refuses "80a". 65535 passes and 65536 does not.
    // A bare "example.com:" is accepted as having no port.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (!digits.empty() &&
        (ec != std::errc() || end != digits.data() + digits.size() || number > 65535)) {
      return fail("invalid port number");
    }
    authority.resize(port);
  }
  if (special && parts.path.empty()) parts.path = "/";
  // A file URL's host may be empty, and "localhost" is none.
  if (parts.scheme == "file" && (authority.empty() || codec::ascii::lower(authority) == "localhost")) {
    return parts;
  }
  auto host = url_host(authority, special);
  if (!host) return fail(host.error());
  parts.host = std::move(*host);
  return parts;
}

bool is_safe_credential_value(std::string_view value) {
  // The length 3 is given because a string_view built from the bare literal would end at the NUL
  // and leave it out of the set.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Result<void> git_fetch_all(const GitRunner& runner, const fs::path& dir) {
  auto command = new_git_command(runner, dir);
  if (!command) return std::unexpected(command.error());
  // The arguments are appended, not assigned, so anything new_git_command has already put in args
  // stays in front of the subcommand.
  command->args.insert(command->args.end(), {"fetch", "--all", "--prune", "--tags"});
  auto output = run_git(runner, *command, "failed to run git fetch: ");
  if (!output) return std::unexpected(output.error());
  // There is no credentials result here as in git_push: when git exits with a failure, of whatever
  // kind, the caller gets a generic error holding git's output.
  if (!output->ok()) return std::unexpected(Error::generic("Failed to fetch: " + output->combined));
  return {};
}

Result<GitPushResult> git_push(const GitRunner& runner, const fs::path& dir) {
  auto facts = remote_facts(dir, true);
  if (!facts) return std::unexpected(facts.error());
  // The remote name can come from the repository's configuration, so it is checked before it
  // becomes an argument; a refusal returns before git is started.
  if (auto refused = refuse_option("Remote name", facts->remote); !refused) {
    return std::unexpected(refused.error());
  }
  auto command = new_git_command(runner, dir);
  if (!command) return std::unexpected(command.error());
  // Everything after "--" is positional for git, so neither name can be read as an option.
  command->args.insert(command->args.end(), {"push", "--", facts->remote, facts->branch});
  without_prompt(*command);
  auto output = run_git(runner, *command, "failed to run git push: ");
  if (!output) return std::unexpected(output.error());
  module_log("push").info("Pushed to repo status={} {}", output->status(), output->combined);
  const std::string url = mask_url_credentials(facts->url);
  // Both phrases can stand in the same output as a failed login, so the credential phrases are
  // looked for first. Only what is left is reported as a failed push.
  if (output->has("rejected") || output->has("failed to push")) {
    if (output->has("could not read") || output->has("unable to access") ||
        output->has("authentication failed")) {
      return GitNeedsCredentials{url, output->combined};
    }
    return std::unexpected(Error::generic("Failed to push: " + output->combined));
  }
  if (!output->ok()) {
    // Git writes "could not read" when it wanted a username or password and could not ask for one.
    // That case carries no message, while the other two hand git's output on to the caller.
    if (output->has("could not read")) return GitNeedsCredentials{url, std::nullopt};
    if (output->has("unable to access") || output->has("authentication failed")) {
      return GitNeedsCredentials{url, output->combined};
    }
    return std::unexpected(Error::generic("Failed to push: " + output->combined));
  }
  // Push spells this with hyphens, "Everything up-to-date", whereas merge writes "Already up to
  // date."; that is why git_pull tests for other text.
  if (output->has("up-to-date")) return GitUpToDate{};
  return GitSuccess{"Pushed to " + facts->remote + "/" + facts->branch};
}

// Works in three steps: refuse a changed working tree, fetch the branch, then fast-forward to it.
// Git runs twice, and a failure of the fetch returns before the working tree is touched.
Result<GitPullResult> git_pull(const GitRunner& runner, const fs::path& dir) {
  auto changed = has_uncommitted_changes(dir);
  if (!changed) return std::unexpected(changed.error());
  // Local changes are a result, not an error, and are reported before any network access.
  if (*changed) return GitUncommittedChanges{};
  auto facts = remote_facts(dir, false);
  if (!facts) return std::unexpected(facts.error());
  if (auto refused = refuse_option("Remote name", facts->remote); !refused) {
    return std::unexpected(refused.error());
  }
  auto fetch = new_git_command(runner, dir);
  if (!fetch) return std::unexpected(fetch.error());
  // Besides FETCH_HEAD, git updates the tracking branch through the remote's configured refspec.
  // The merge below depends on that, as it names "origin/main" and not FETCH_HEAD.
  fetch->args.insert(fetch->args.end(), {"fetch", "--", facts->remote, facts->branch});
  without_prompt(*fetch);
  auto fetched = run_git(runner, *fetch, "failed to run git fetch: ");
  if (!fetched) return std::unexpected(fetched.error());
  module_log("pull").info("Fetched status={} {}", fetched->status(), fetched->combined);
  const std::string url = mask_url_credentials(facts->url);
  if (fetched->has("could not read")) return GitNeedsCredentials{url, std::nullopt};
  if (fetched->has("unable to access")) return GitNeedsCredentials{url, fetched->combined};
  if (!fetched->ok()) return std::unexpected(Error::generic("Failed to fetch: " + fetched->combined));

  auto merge = new_git_command(runner, dir);
  if (!merge) return std::unexpected(merge.error());
  // With --ff-only git either moves the branch forward or fails; it creates no merge commit, so
  // histories that have parted always reach the check below.
  merge->args.insert(merge->args.end(),
                     {"merge", "--ff-only", "--", facts->remote + "/" + facts->branch});
  auto merged = run_git(runner, *merge, "failed to run git merge: ");
  if (!merged) return std::unexpected(merged.error());
  module_log("pull").info("Merged status={} {}", merged->status(), merged->combined);
  if (!merged->ok()) {
    if (merged->has("cannot fast-forward") || merged->has("not possible to fast-forward") ||
        merged->has("diverged")) {
      // Diverged histories are a result too. The remote and branch in it are the arguments that
      // git_pull_force_reset and git_pull_merge take, the two ways to go on from here.
      return GitDiverged{facts->remote, facts->branch};
    }
    return std::unexpected(Error::generic("Failed to merge: " + merged->combined));
  }
  if (merged->has("up to date")) return GitUpToDate{};
  return GitSuccess{"Pulled from " + facts->remote + "/" + facts->branch};
}

// Does not look for local changes as git_pull does: the hard reset discards edits to tracked
// files, and commits found only on the local branch drop off it. Call it only once that loss has
// been accepted.
Result<GitPullResult> git_pull_force_reset(const GitRunner& runner, const fs::path& dir,
                                           const std::string& remote, const std::string& branch) {
  // Only the remote is checked, since it is an argument of its own in the fetch. The branch is
  // used solely behind the remote's name and a slash, so it cannot begin an argument.
  if (auto refused = refuse_option("Remote name", remote); !refused) {
    return std::unexpected(refused.error());
  }
  auto fetch = new_git_command(runner, dir);
  if (!fetch) return std::unexpected(fetch.error());
  fetch->args.insert(fetch->args.end(), {"fetch", "--", remote});
  without_prompt(*fetch);
  auto fetched = run_git(runner, *fetch, "failed to run git fetch: ");
  if (!fetched) return std::unexpected(fetched.error());
  if (!fetched->ok()) return std::unexpected(Error::generic("Failed to fetch: " + fetched->err));

  // Reached only after a successful fetch, so the branch is not reset to an outdated tracking
  // branch when the remote could not be read.
  auto reset = new_git_command(runner, dir);
  if (!reset) return std::unexpected(reset.error());
  // The "--" after the commit makes git read it as a revision, never as a path or an option.
  reset->args.insert(reset->args.end(), {"reset", "--hard", remote + "/" + branch, "--"});
  auto done = run_git(runner, *reset, "failed to run git reset: ");
  if (!done) return std::unexpected(done.error());
  if (!done->ok()) return std::unexpected(Error::generic("Failed to reset: " + trimmed(done->err)));
  return GitSuccess{"Reset to " + remote + "/" + branch};
}

Result<GitPullResult> git_pull_merge(const GitRunner& runner, const fs::path& dir,
                                     const std::string& remote, const std::string& branch) {
  if (auto refused = refuse_option("Remote name", remote); !refused) {
    return std::unexpected(refused.error());
  }
  // Unlike in git_pull_force_reset, the branch is a separate argument here, so it gets the same
  // check as the remote.
  if (auto refused = refuse_option("Branch name", branch); !refused) {
    return std::unexpected(refused.error());
  }
  auto command = new_git_command(runner, dir);
  if (!command) return std::unexpected(command.error());
  // --no-rebase overrides a pull.rebase setting in the user's configuration, so diverged histories
  // are joined by a merge and not by rewriting local commits.
  command->args.insert(command->args.end(), {"pull", "--no-rebase", "--", remote, branch});
  without_prompt(*command);
  auto output = run_git(runner, *command, "failed to run git pull --no-rebase: ");
  if (!output) return std::unexpected(output.error());
  module_log("pull").info("Pull merge status={} {}", output->status(), output->combined);
  if (!output->ok()) {
    // No merge is aborted here, so after this error the working tree still holds the conflicts
    // that the message asks the user to resolve.
    if (reports_merge_conflict(output->combined)) {
      return std::unexpected(
          Error::generic("Merge conflicts detected. Please resolve them manually."));
    }
    return std::unexpected(Error::generic("Failed to merge pull: " + trimmed(output->combined)));
  }
  return GitSuccess{"Merged from " + remote + "/" + branch};
}

Result<GitCloneResult> git_clone(const GitRunner& runner, const std::string& url,
                                 const fs::path& dir) {
  fs::path parent = dir.parent_path();
  // "repo" has an empty parent and is refused. "/" needs the separate root test, because its
  // parent_path is "/" and not empty. "/work/repo" passes with the parent "/work".
  if (dir.empty() || parent.empty() || dir == dir.root_path()) {
    return std::unexpected(Error::generic("Invalid clone directory"));
  }
  std::error_code ec;
  // Only the parent is made, since git runs in it; the clone directory itself is left to git. An
  // existing parent sets no error code, so it passes.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(Error::generic("Failed to create directory: " + ec.message()));
  if (auto refused = refuse_option("Repository URL", url); !refused) {
    return std::unexpected(refused.error());
  }
  auto command = new_git_command(runner, parent);
  if (!command) return std::unexpected(command.error());
  command->args.insert(command->args.end(), {"clone", "--", url, dir.string()});
  without_prompt(*command);
  auto output = run_git(runner, *command, "failed to run git clone: ");
  if (!output) return std::unexpected(output.error());
  module_log("clone").info("Cloned status={}: {}", output->status(), output->combined);
  if (output->ok()) return GitCloned{};
  // The URL given by the caller may hold a user name and password, so the results below carry the
  // masked form.
  const std::string shown = mask_url_credentials(url);
  if (output->has("could not read")) return GitNeedsCredentials{shown, std::nullopt};
  if (output->has("unable to access") || output->has("authentication failed")) {
    return GitNeedsCredentials{shown, output->combined};
  }
  return std::unexpected(Error::generic("Failed to clone: " + trimmed(output->combined)));
}

// Builds the text that "git credential approve" reads. For host example.com and path "/a/b.git"
// the lines are "protocol=https", "host=example.com", "path=a/b.git", "username=..." and
// "password=...", closed by a blank line.
Result<std::string> credential_description(const std::string& remote_url,
                                           const std::string& username,
                                           const std::string& password) {
  auto parts = parse_url(remote_url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->host.empty()) {
    return std::unexpected(Error::generic("Remote url " + mask_url_credentials(remote_url) +
                                          " has no host to store a credential for"));
  }
  std::string path = parts->path;
  while (path.starts_with('/')) path.erase(0, 1);
  // Git's credential format is one "key=value" line per attribute: a line break would let a
  // value add attributes of its own.
  for (std::string_view value : {std::string_view(parts->scheme), std::string_view(parts->host),
                                 std::string_view(path), std::string_view(username),
                                 std::string_view(password)}) {
    if (!is_safe_credential_value(value)) {
      return std::unexpected(Error::generic(
          "Credential values must not contain a carriage return, a line feed or a NUL character"));
    }
  }
  std::string description = "protocol=" + parts->scheme + "\nhost=" + parts->host + "\n";
  if (!parts->path.empty()) description += "path=" + path + "\n";
  description += "username=" + username + "\npassword=" + password + "\n\n";
  return description;
}

Result<void> git_add_credential(const GitRunner& runner, const std::string& remote_url,
                                const std::string& username, const std::string& password) {
  // Built before git is looked for, so a URL or value that cannot be stored is reported without
  // starting a process.
  auto description = credential_description(remote_url, username, password);
  if (!description) return std::unexpected(description.error());
  auto command = check_git_available(runner);
  if (!command) return std::unexpected(command.error());
  command->args.insert(command->args.end(), {"credential", "approve"});
  // The description is handed over as input and not as an argument, so the password does not show
  // in the process's command line.
  auto output = run_git(runner, *command, "", std::move(*description));
  if (!output) return std::unexpected(output.error());
  if (!output->ok()) return std::unexpected(Error::generic("Failed to approve git credential"));
  return {};
}

}  // namespace quib::git
