// Shared client TLS contexts: the system roots loaded once per version of their file, and one
// configured context per distinct configuration, reused by every connection that has it.
// Loading the roots is the dear part of a TLS connection (about 20 ms for the system bundle)
// and neither changes once built, so connections on many threads share them. Nothing per
// connection (server name, sessions, the chosen protocol) lives here.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_contexts.hpp"
#include "quib/tls/openssl.hpp"

namespace quib::tls {
namespace {

// Where OpenSSL's default paths lead now (its environment first), and which version of the
// file that is: an updated bundle is a new source, so it is loaded again.
struct RootsSource {
  std::string file;
  std::string dir;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const RootsSource&) const = default;
};

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

RootsSource roots_source() {
  RootsSource source{env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
                     env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
  struct stat st {};
  if (::stat(source.file.c_str(), &st) == 0) {
    source.device = st.st_dev;
    source.inode = st.st_ino;
    source.size = st.st_size;
    source.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return source;
}

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

struct Roots {
  RootsSource source;
  std::shared_ptr<X509_STORE> store;
  std::uint64_t generation = 0;
};

std::mutex roots_mutex;
Roots current_roots;  // guarded by roots_mutex
RootsPem current_pem;  // guarded by roots_mutex; the PEM of one generation of the roots

// The roots and their generation. Loaded outside the lock: two first users may both load, and
// the first to finish is kept.
std::expected<Roots, Error> roots() {
  const RootsSource source = roots_source();
  {
    const std::lock_guard lock(roots_mutex);
    if (current_roots.store && current_roots.source == source) return current_roots;
  }
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree{});
  // As SSL_CTX_set_default_verify_paths does: a missing file or directory gives no roots, not
  // an error.
  if (!store || !X509_STORE_set_default_paths(store.get())) {
    return std::unexpected(Error::tls_library("could not load the system's root certificates"));
  }
  const std::lock_guard lock(roots_mutex);
  if (!current_roots.store || current_roots.source != source) {
    current_roots = Roots{source, std::move(store), current_roots.generation + 1};
  }
  return current_roots;
}

// A digest of what makes two contexts differ: the configuration and, for a validating one, the
// roots' generation. Key bytes are hashed rather than kept as a map key.
std::string context_key(const TlsClientConfig& config, std::uint64_t roots_generation) {
  std::string text;
  const auto field = [&text](std::string_view bytes) {
    text += std::to_string(bytes.size());
    text += ':';
    text += bytes;
  };
  field(config.validate_certificates ? "validate" : "lenient");
  field(std::to_string(roots_generation));
  for (const auto& protocol : config.alpn_protocols) field(protocol);
  field("|");
  if (config.identity) {
    for (const auto& cert : config.identity->chain) field(cert);
    field(std::to_string(static_cast<int>(config.identity->key_encoding)));
    field(config.identity->key_der);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  return std::string(reinterpret_cast<char*>(digest), size);
}

struct CachedContext {
  std::string key;
  std::shared_ptr<SSL_CTX> context;
  std::uint64_t last_used = 0;
};

std::mutex contexts_mutex;
std::vector<CachedContext> contexts;  // guarded by contexts_mutex
std::uint64_t uses = 0;               // guarded by contexts_mutex

// A connection's own store whose one lookup asks the shared store. Its maker may change the
// store it is given (libcurl sets its verification flags on it while the handshake runs), so it
// never gets the shared one; copying the roots into it would cost about as much as loading them.
// The certificates a verification asks for by subject are added to the connection's store, as
// OpenSSL's own lookups add what they load.
int by_subject_in_shared(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                         X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  auto* shared = static_cast<X509_STORE*>(X509_LOOKUP_get_method_data(lookup));
  const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> query(X509_STORE_CTX_new(),
                                                                             &X509_STORE_CTX_free);
  if (!query || !X509_STORE_CTX_init(query.get(), shared, nullptr, nullptr)) return 0;
  STACK_OF(X509)* certs = X509_STORE_CTX_get1_certs(query.get(), name);
  if (!certs) return 0;
  X509_STORE* own = X509_LOOKUP_get_store(lookup);
  bool kept = sk_X509_num(certs) > 0;
  for (int i = 0; i < sk_X509_num(certs); ++i) kept = X509_STORE_add_cert(own, sk_X509_value(certs, i)) == 1 && kept;
  // OpenSSL takes the object found as lent by the store (it adds its own reference), as its
  // own lookups lend what they added; the connection's store now holds the first.
  X509* first = kept ? sk_X509_value(certs, 0) : nullptr;
  const bool lent = first && X509_OBJECT_set1_X509(found, first) == 1;
  if (lent) X509_free(first);
  sk_X509_pop_free(certs, X509_free);
  return lent ? 1 : 0;
}

void release_shared(X509_LOOKUP* lookup) {
  X509_STORE_free(static_cast<X509_STORE*>(X509_LOOKUP_get_method_data(lookup)));
}

X509_LOOKUP_METHOD* shared_lookup_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("quib shared roots");
    if (made) {
      X509_LOOKUP_meth_set_get_by_subject(made, &by_subject_in_shared);
      X509_LOOKUP_meth_set_free(made, &release_shared);
    }
    return made;
  }();
  return method;
}

// A new store that finds its certificates in `shared` (kept alive as long as it lives).
X509_STORE* store_reading(X509_STORE* shared) {
  X509_LOOKUP_METHOD* method = shared_lookup_method();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!method || !store) return nullptr;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), method);
  if (!lookup || !X509_STORE_up_ref(shared)) return nullptr;
  X509_LOOKUP_set_method_data(lookup, shared);
  return store.release();
}

}  // namespace

namespace detail {

std::expected<std::shared_ptr<X509_STORE>, Error> system_roots() {
  auto found = roots();
  if (!found) return std::unexpected(found.error());
  return std::move(found->store);
}

}  // namespace detail

std::expected<RootsPem, Error> system_roots_pem() {
  auto found = roots();
  if (!found) return std::unexpected(found.error());
  {
    const std::lock_guard lock(roots_mutex);
    if (current_pem.text && current_pem.generation == found->generation) return current_pem;
  }
  // Written outside the lock; the certificates the store holds now are those of its file (a
  // directory's are looked up by subject during a verification, and only then added).
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  STACK_OF(X509)* certs = X509_STORE_get1_all_certs(found->store.get());
  bool written = out && certs;
  for (int i = 0; written && i < sk_X509_num(certs); ++i) written = PEM_write_bio_X509(out.get(), sk_X509_value(certs, i)) == 1;
  if (certs) sk_X509_pop_free(certs, X509_free);
  if (!written) return std::unexpected(Error::tls_library("could not write the system's root certificates"));
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  RootsPem made{found->generation, std::make_shared<const std::string>(data, static_cast<std::size_t>(size))};
  const std::lock_guard lock(roots_mutex);
  if (current_pem.generation < made.generation || !current_pem.text) current_pem = made;
  return made;
}

std::expected<std::shared_ptr<SSL_CTX>, Error> client_context(const TlsClientConfig& config) {
  std::uint64_t generation = 0;
  if (config.validate_certificates) {
    auto found = roots();
    if (!found) return std::unexpected(found.error());
    generation = found->generation;
  }
  const std::string key = context_key(config, generation);
  {
    const std::lock_guard lock(contexts_mutex);
    const auto cached = std::ranges::find(contexts, key, &CachedContext::key);
    if (cached != contexts.end()) {
      cached->last_used = ++uses;
      return cached->context;
    }
  }
  // Built outside the lock, so that one configuration's build never holds up another's use.
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), CtxFree{});
  if (!context) return std::unexpected(Error::tls_library("could not create a TLS context"));
  if (auto applied = configure_ssl_ctx(context.get(), config); !applied) {
    return std::unexpected(applied.error());
  }
  const std::lock_guard lock(contexts_mutex);
  const auto cached = std::ranges::find(contexts, key, &CachedContext::key);
  if (cached != contexts.end()) {
    cached->last_used = ++uses;
    return cached->context;
  }
  if (contexts.size() >= kMaxClientContexts) {
    contexts.erase(std::ranges::min_element(contexts, {}, &CachedContext::last_used));
  }
  contexts.push_back({key, context, ++uses});
  return context;
}

std::size_t client_context_count() {
  const std::lock_guard lock(contexts_mutex);
  return contexts.size();
}

bool lend_client_setup(SSL_CTX* target, SSL_CTX* shared) {
  if (SSL_CTX_get_verify_mode(shared) & SSL_VERIFY_PEER) {
    const std::unique_ptr<X509_STORE, StoreFree> own(store_reading(SSL_CTX_get_cert_store(shared)));
    if (!own) return false;
    SSL_CTX_set1_cert_store(target, own.get());
  }
  X509* leaf = SSL_CTX_get0_certificate(shared);
  EVP_PKEY* key = SSL_CTX_get0_privatekey(shared);
  if (!leaf || !key) return true;
  STACK_OF(X509)* chain = nullptr;
  if (!SSL_CTX_get0_chain_certs(shared, &chain)) return false;
  return SSL_CTX_use_cert_and_key(target, leaf, key, chain, 1) == 1;
}

}  // namespace quib::tls
