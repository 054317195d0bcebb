// Field tables of the git results.
#include "quib/git/records.hpp"

namespace quib::git {

using codec::field;

// Defines one record_schema overload for each result type, tying the type's members to the names
// used for them in encoded form. The pointer parameter only selects the overload and is never
// read, so a null pointer of the right type is enough. Self exists so that the field lists,
// expanded inside the function, can name members without repeating the type. The tables are
// function-local statics, built on the first call and shared by later ones. This macro takes the
// schema's name from the type itself, so GitAuthor is named "GitAuthor".
#define QUIB_GIT_RECORD(R, ...)                                                                  \
  const codec::RecordSchema<R>& record_schema(const R*) {                                       \
    using Self = R;                                                                              \
    static const codec::Field<R> fields[] = {__VA_ARGS__};                                       \
    static const codec::RecordSchema schema{#R, fields};                                         \
    return schema;                                                                               \
  }
// Here the name is passed in, so GitSuccess goes by "Success" and renaming the C++ type leaves
// that name alone. The function returns a reference, so variant_schema has to hand back a schema
// that outlives the call.
#define QUIB_GIT_VARIANT(R, NAME, ...)                                                           \
  const codec::RecordSchema<R>& record_schema(const R*) {                                       \
    using Self = R;                                                                              \
    static const codec::Field<R> fields[] = {__VA_ARGS__};                                       \
    return codec::variant_schema(NAME, fields);                                                  \
  }

// The strings carry no enumerator with them, so their order alone links them to GitStatus values:
// counting from zero, "modified" is at 3. A new status needs its name at the matching position.
codec::Names enum_names(GitStatus) {
  static constexpr std::string_view names[] = {"untracked", "conflict", "current", "modified",
                                               "removed",   "renamed",  "type_change"};
  // The array is static so that it still exists after the return, should the result only refer to
  // it.
  return names;
}

// Each key is spelled out apart from its member: renaming rela_path in C++ leaves "relaPath" as it
// is, while editing the string changes the encoded form.
QUIB_GIT_RECORD(GitStatusEntry, field<&Self::rela_path>("relaPath"),
                field<&Self::status>("status"), field<&Self::staged>("staged"),
                field<&Self::prev>("prev"), field<&Self::next>("next"))
QUIB_GIT_RECORD(GitBranchInfo, field<&Self::path>("path"), field<&Self::head_ref>("headRef"),
                field<&Self::head_ref_shorthand>("headRefShorthand"),
                field<&Self::origins>("origins"), field<&Self::local_branches>("localBranches"),
                field<&Self::remote_branches>("remoteBranches"), field<&Self::ahead>("ahead"),
                field<&Self::behind>("behind"))
QUIB_GIT_RECORD(GitStatusSummary, field<&Self::path>("path"), field<&Self::rela_dir>("relaDir"),
                field<&Self::head_ref>("headRef"),
                field<&Self::head_ref_shorthand>("headRefShorthand"),
                field<&Self::entries>("entries"), field<&Self::origins>("origins"),
                field<&Self::local_branches>("localBranches"),
                field<&Self::remote_branches>("remoteBranches"), field<&Self::ahead>("ahead"),
                field<&Self::behind>("behind"))
QUIB_GIT_RECORD(GitWorktreeStatusEntry, field<&Self::rela_path>("relaPath"),
                field<&Self::model_id>("modelId"), field<&Self::status>("status"),
                field<&Self::staged>("staged"))
QUIB_GIT_RECORD(GitWorktreeStatus, field<&Self::entries>("entries"))
QUIB_GIT_RECORD(GitAuthor, field<&Self::name>("name"), field<&Self::email>("email"))
QUIB_GIT_RECORD(GitLogEntry, field<&Self::oid>("oid"), field<&Self::author>("author"),
                field<&Self::when>("when"), field<&Self::message>("message"))
QUIB_GIT_RECORD(GitFileDiff, field<&Self::original>("original"),
                field<&Self::modified>("modified"))
QUIB_GIT_RECORD(GitRemote, field<&Self::name>("name"), field<&Self::url>("url"))
QUIB_GIT_VARIANT(GitSuccess, "Success", field<&Self::message>("message"))
QUIB_GIT_VARIANT(GitNeedsCredentials, "NeedsCredentials", field<&Self::url>("url"),
                 field<&Self::error>("error"))
QUIB_GIT_VARIANT(GitDiverged, "Diverged", field<&Self::remote>("remote"),
                 field<&Self::branch>("branch"))

}  // namespace quib::git
