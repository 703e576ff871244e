// The root certificates servers are verified against, parsed once for the
// whole process.
//
// Left to itself the HTTP library parses its CA file again for every TLS
// connection it opens (every one, for certificates handed over in memory;
// once per handle for a file): with OpenSSL 3 that is some 30 ms of CPU
// for the public bundle's 140-odd roots, more than a TLS handshake and
// the encryption of several megabytes together. The parsed store is
// immutable once built and OpenSSL counts its users, so every connection
// of every client shares one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

struct x509_store_st;

namespace uc::detail {

using RootStore = std::shared_ptr<x509_store_st>;

// The store holding every certificate of `files`, in that order, with the
// verification flags the HTTP library would set on its own store. Built on
// the first call for these files and handed out again while none of them
// has changed (device, inode, size and modification time). A file that
// cannot be read or holds no certificate is an error naming it and what is
// wrong: "read CA file {path}: {system's reason}", or ": not a certificate
// file (...)".
Result<RootStore> trusted_roots(const std::vector<std::string>& files);

}  // namespace uc::detail
