// The Secret Service store (libsecret); glib and libsecret stay inside secret_service.cpp.
#pragma once

#include <memory>

#include "quib/keystore/key_store.hpp"

namespace quib::keystore::secret_service {

// A store over the Secret Service of the session bus, or none when no service answers (no
// session bus, no service on it, a service that refuses a session). `why` gets the reason.
std::shared_ptr<KeyStore> connect(std::string& why);

}  // namespace quib::keystore::secret_service
