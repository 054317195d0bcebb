// package.json reading: a field table for the six keys read, the repository's two forms, and
// the display name derived from the package name.
#include "quib/plugins/metadata.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "quib/codec/codec.hpp"
#include "quib/codec/unions.hpp"

namespace quib::plugins {
namespace metadata_detail {

// Turns a plugin directory's package.json into a PluginMetadata. read_package_json loads the whole
// text, decodes it into a private PackageJson through the record schemas, then moves the fields
// across. On the way it flattens the two repository forms into one URL and derives a display name
// where the file gives none. The schemas tie struct members to JSON keys, and PluginMetadata has a
// schema of its own with different keys. Failures come back as an Error, of the io kind for the
// file and the json kind for its content.
struct RepositoryObject {
  std::string url;
  bool operator==(const RepositoryObject&) const = default;
};

// The pointer is unnamed and never read: its type only selects the overload. The field array is
// static like the schema built from it, since the schema is returned by reference and outlives the
// call.
const codec::RecordSchema<RepositoryObject>& record_schema(const RepositoryObject*) {
  static const codec::Field<RepositoryObject> fields[] = {
      codec::field<&RepositoryObject::url>("url").required(),
  };
  static const codec::RecordSchema schema{"Object", fields};
  return schema;
}

// Wraps the plain string form, so that each form of the repository is a type of its own that the
// visitor in read_package_json can tell apart at compile time.
struct RepositoryUrl {
  static constexpr std::string_view tag_name = "Url";
  std::string value;
  bool operator==(const RepositoryUrl&) const = default;
};
struct RepositoryInObject {
  static constexpr std::string_view tag_name = "Object";
  RepositoryObject value;
  bool operator==(const RepositoryInObject&) const = default;
};
using RepositoryField = std::variant<RepositoryUrl, RepositoryInObject>;

// The two plain strings are the keys marked required in the schema below; an optional member stays
// empty when its key is absent.
struct PackageJson {
  std::string name;
  std::optional<std::string> display_name;
  std::string version;
  std::optional<RepositoryField> repository;
  std::optional<std::string> homepage;
  std::optional<std::string> description;
  bool operator==(const PackageJson&) const = default;
};

const codec::RecordSchema<PackageJson>& record_schema(const PackageJson*) {
  static const codec::Field<PackageJson> fields[] = {
      codec::field<&PackageJson::name>("name").required(),
      codec::field<&PackageJson::display_name>("displayName"),
      codec::field<&PackageJson::version>("version").required(),
      codec::field<&PackageJson::repository>("repository"),
      codec::field<&PackageJson::homepage>("homepage"),
      codec::field<&PackageJson::description>("description"),
  };
  static const codec::RecordSchema schema{"PackageJson", fields};
  return schema;
}

}  // namespace metadata_detail
}  // namespace quib::plugins

// A template of quib::codec cannot be specialised from inside quib::plugins, so that namespace is
// closed above and opened again below.
template <>
struct quib::codec::UntaggedUnion<quib::plugins::metadata_detail::RepositoryField> {
  static constexpr std::string_view name = "RepositoryField";
};

namespace quib::plugins {

// The keys differ from package.json's: homepageUrl and repositoryUrl here, homepage and repository
// there. No field is marked required.
const codec::RecordSchema<PluginMetadata>& record_schema(const PluginMetadata*) {
  static const codec::Field<PluginMetadata> fields[] = {
      codec::field<&PluginMetadata::version>("version"),
      codec::field<&PluginMetadata::name>("name"),
      codec::field<&PluginMetadata::display_name>("displayName"),
      codec::field<&PluginMetadata::description>("description"),
      codec::field<&PluginMetadata::homepage_url>("homepageUrl"),
      codec::field<&PluginMetadata::repository_url>("repositoryUrl"),
  };
  static const codec::RecordSchema schema{"PluginMetadata", fields};
  return schema;
}

// Cuts everything up to the last slash, then each prefix in turn: "@scope/quib-plugin-foo" gives
// "foo". The longer prefix must go first, or "quib-plugin-foo" would end as "plugin-foo". Both
// cuts can apply to one name, so "quib-plugin-quib-foo" also gives "foo".
std::string display_name_from_package_name(std::string_view name) {
  constexpr std::string_view kPluginPrefix = "quib-plugin-";
  constexpr std::string_view kPrefix = "quib-";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.starts_with(kPluginPrefix)) name.remove_prefix(kPluginPrefix.size());
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  return std::string(name);
}

std::expected<PluginMetadata, Error> read_package_json(std::string_view dir) {
  const std::filesystem::path path = std::filesystem::path(dir) / "package.json";
  std::ifstream file(path, std::ios::binary);
  // The path named: a user who typed the directory sees which one, and that its package.json is looked for.
  auto failed = [&path] {
    // errno is read when the lambda is called, so call it right after the failed operation, before
    // anything else can overwrite it.
    return Error::io(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
  };
  if (!file) return std::unexpected(failed());
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::unexpected(failed());
  auto package = codec::from_json_text<metadata_detail::PackageJson>(text);
  if (!package) return std::unexpected(Error::json(package.error()));

  PluginMetadata metadata;
  metadata.version = std::move(package->version);
  // Must come before the name is moved out below, because the fallback still reads package->name.
  metadata.display_name = package->display_name ? std::move(*package->display_name)
                                                : display_name_from_package_name(package->name);
  metadata.name = std::move(package->name);
  metadata.description = std::move(package->description);
  metadata.homepage_url = std::move(package->homepage);
  if (package->repository) {
    // The visitor takes the form by mutable reference so that the string can be moved out of the
    // package. Without a repository key, repository_url keeps its default.
    metadata.repository_url = std::visit(
        [](auto& form) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(form)>, metadata_detail::RepositoryUrl>) {
            return std::move(form.value);
          } else {
            return std::move(form.value.url);
          }
        },
        *package->repository);
  }
  return metadata;
}

}  // namespace quib::plugins
