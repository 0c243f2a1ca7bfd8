#pragma once
// The software package travels with a detached Ed25519 signature ("<package>.sig", the
// 64 signature bytes) made with the maker's private key; the public key (PEM) is
// installed with the program.
#include <filesystem>
#include <string>

namespace refreshkit {

// True when sig is a valid signature of every byte of the package under the key.
// why tells a failure.
bool VerifyPackageSignature(const std::filesystem::path& package, const std::filesystem::path& sig,
                            const std::filesystem::path& publicKeyPem, std::string& why);

}  // namespace refreshkit
