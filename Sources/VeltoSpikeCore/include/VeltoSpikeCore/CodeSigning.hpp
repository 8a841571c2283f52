#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "VeltoSpikeCore/Json.hpp"

// Code signatures of executables. A signature is a detached file next to the executable,
// "<executable>.sig", holding the signing identifier, the team identifier, the SHA-256 digest of
// the executable's bytes and an ed25519 signature by the team's key over those three. The public
// keys of the trusted teams are files "<teamIdentifier>.pub" in the trust directory. An ad-hoc
// signature carries no team and no key signature: it only binds the identifier to the bytes.
namespace velto {

// A signature or key that cannot be made or read. what() says why.
class CodeSigningError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct DetachedSignature {
    std::string identifier;
    std::optional<std::string> teamIdentifier;  // absent for an ad-hoc signature
    std::string sha256;                         // lower-case hex digest of the executable
    std::optional<std::string> signature;       // base64 ed25519 signature; absent for ad-hoc

    bool operator==(const DetachedSignature&) const = default;
    Json toJson() const;
    static DetachedSignature fromJson(const Json& json);
};

struct SigningKeyPair {
    std::string publicKey;  // base64 of the 32-byte ed25519 public key
    std::string secretKey;  // base64 of the 64-byte ed25519 secret key
};

namespace CodeSigning {

// Keys of the signing dictionary.
inline constexpr std::string_view identifierKey = "identifier";
inline constexpr std::string_view teamIdentifierKey = "teamIdentifier";
inline constexpr std::string_view digestKey = "sha256";
inline constexpr std::string_view executableKey = "mainExecutable";

// "<executable>.sig"
std::string signaturePath(const std::string& executablePath);

// Identifiers: printable ASCII without spaces; a team identifier is also a plain file name.
bool isValidIdentifier(std::string_view identifier);
bool isValidTeamIdentifier(std::string_view teamIdentifier);

// The bytes the team key signs.
std::string signedMessage(const std::string& identifier, const std::string& teamIdentifier,
                          const std::string& sha256);

// SHA-256 of everything readable from the descriptor (from its current offset), as lower-case hex.
// Throws CodeSigningError when the read fails.
std::string sha256OfDescriptor(int fd);
std::string sha256OfFile(const std::string& path);

SigningKeyPair generateKeyPair();

// Signs the executable with the team's secret key, or ad hoc (no team, no key) when `team` is absent.
// Throws CodeSigningError.
DetachedSignature sign(const std::string& executablePath, const std::string& identifier,
                       const std::optional<std::pair<std::string, std::string>>& teamAndSecretKey);

// Checks a signature against bytes of digest `sha256` and the trust directory. Returns the reason
// it is not valid, or nullopt when it is.
std::optional<std::string> validationFailure(const DetachedSignature& signature, const std::string& sha256,
                                             const std::string& trustDirectory);

// The signing dictionary of an executable whose bytes are read from `executableFd`, with its
// signature read from "<executablePath>.sig": {identifier, teamIdentifier (when signed by a team),
// sha256, mainExecutable}. Absent on any failure: no or unreadable signature, an untrusted team,
// a signature that does not verify, a digest that does not match the bytes.
std::optional<Json> signingInformation(int executableFd, const std::string& executablePath,
                                       const std::string& trustDirectory);

// The signing dictionary of a running process: the bytes are those of /proc/<pid>/exe, the very
// file the process runs, whatever has happened to its path since. The caller makes sure the pid
// still names the process it means (a pidfd check after this read).
std::optional<Json> signingInformationForProcess(pid_t pid, const std::string& trustDirectory);

}  // namespace CodeSigning
}  // namespace velto
