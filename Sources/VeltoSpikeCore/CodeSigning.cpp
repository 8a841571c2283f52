/*
 * Produces and checks detached signatures kept beside an executable in a file named by appending
 * ".sig". Every signature carries an identifier and the executable's SHA-256 as lowercase hex. A
 * team signature adds a team identifier and an ed25519 signature over the four-line message from
 * signedMessage, so sign and validationFailure must build that message the same way. Verification
 * reads the team's base64 public key from a trust directory and refuses key files that others
 * could have written. signingInformation and signingInformationForProcess tie this together for a
 * running process and turn every failure into an empty result.
 */
#include "VeltoSpikeCore/CodeSigning.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"
#include "VeltoSpikeCore/Text.hpp"

namespace velto {
namespace {

// A signature file is small; anything larger is not one.
constexpr size_t maximumSignatureFileSize = 16 * 1024;

// sodium_init runs once per process through the function-local static, and its failure is rethrown
// on every later call. The key, signing and verification functions call this before any other
// libsodium use.
void initialiseSodium() {
    static const int ready = sodium_init();
    if (ready < 0) {
        throw CodeSigningError("libsodium cannot be initialised");
    }
}

std::string toBase64(const unsigned char* bytes, size_t size) {
    // sodium_base64_encoded_len counts the terminating NUL, so the buffer is one byte longer than
    // the text. For example, 32 bytes need 44 characters plus the NUL, 45 in all.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    // Cuts the string back to the NUL that sodium_bin2base64 writes, which drops that extra byte.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Decodes base64 of exactly `expectedSize` bytes; nullopt otherwise.
std::optional<std::vector<unsigned char>> fromBase64(std::string_view text, size_t expectedSize) {
    std::vector<unsigned char> out(expectedSize + 3);
    size_t length = 0;
    const char* end = nullptr;
    // Rejects three cases: a decoding error (including output that would overrun the buffer),
    // characters left after the point where decoding stopped, and a decoded length other than
    // expectedSize. Because the ignore argument is nullptr, no whitespace is skipped, so callers
    // trim first.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != expectedSize) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Accepts exactly the form sha256OfDescriptor produces: 64 lowercase hex characters, that is 32
// bytes. Uppercase hex is refused, so comparing with a computed digest is plain string equality.
bool isHexDigest(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The team's public key from the trust directory. The key file must be a regular file that only
// root (or the reading user) can change, so that nobody else can add a team.
std::optional<std::vector<unsigned char>> trustedKey(const std::string& teamIdentifier,
                                                     const std::string& trustDirectory) {
    // Validating first limits the name to letters, digits, '.', '-' and '_' with no leading dot,
    // so it cannot leave the trust directory or name a hidden file.
    if (!CodeSigning::isValidTeamIdentifier(teamIdentifier)) {
        return std::nullopt;
    }
    const std::string path = platform::joinPath(trustDirectory, teamIdentifier + ".pub");
    // O_NOFOLLOW makes a symbolic link at the key path fail to open rather than be followed.
    const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    // The checks use the opened descriptor, not the path, so they describe the file that is
    // actually read. A group- or world-writable file is refused even when root owns it.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_uid != 0 && info.st_uid != ::geteuid()) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    char buffer[512];
    // A single read of up to 512 bytes. A 32-byte key is 44 base64 characters, so trimming away a
    // trailing newline leaves exactly what fromBase64 needs.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) {
        return std::nullopt;
    }
    return fromBase64(text::trimmed(std::string_view(buffer, static_cast<size_t>(n))),
                      crypto_sign_PUBLICKEYBYTES);
}

}  // namespace

Json DetachedSignature::toJson() const {
    Json j = Json::object();
    j["identifier"] = identifier;
    json::putOptional(j, "teamIdentifier", teamIdentifier);
    j["sha256"] = sha256;
    json::putOptional(j, "signature", signature);
    return j;
}

DetachedSignature DetachedSignature::fromJson(const Json& j) {
    // Throws unless j is an object; "signature" is only the name used in that error message.
    json::object(j, "signature");
    return {json::required<std::string>(j, "identifier"), json::optional<std::string>(j, "teamIdentifier"),
            json::required<std::string>(j, "sha256"), json::optional<std::string>(j, "signature")};
}

namespace CodeSigning {

// For example, /usr/bin/tool is checked against /usr/bin/tool.sig.
std::string signaturePath(const std::string& executablePath) {
    return executablePath + ".sig";
}

// An identifier has 1 to 255 characters, each from '!' to '~'. Space, control characters and every
// non-ASCII byte fail whether char is signed or not. So no newline can occur, which keeps the
// newline-separated signedMessage unambiguous.
bool isValidIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 255) {
        return false;
    }
    for (const char c : identifier) {
        if (c <= ' ' || c > '~') {
            return false;
        }
    }
    return true;
}

// Adds a narrower alphabet because the team identifier becomes a file name in the trust directory.
// Refusing a leading '.' also rules out "." and "..".
bool isValidTeamIdentifier(std::string_view teamIdentifier) {
    if (!isValidIdentifier(teamIdentifier) || teamIdentifier.front() == '.') {
        return false;
    }
    for (const char c : teamIdentifier) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

std::string signedMessage(const std::string& identifier, const std::string& teamIdentifier,
                          const std::string& sha256) {
    // The version tag and each field's trailing newline are part of what is signed, so changing
    // any byte here invalidates every existing team signature. For example, identifier tool, team
    // acme and digest d give four lines: velto-codesign-v1, tool, acme and d, each ended by a
    // newline.
    return "velto-codesign-v1\n" + identifier + "\n" + teamIdentifier + "\n" + sha256 + "\n";
}

// Hashes from the descriptor's current offset to end of file in 256 KiB chunks and retries reads
// interrupted by signals. A read error throws, and the descriptor is left at end of file.
std::string sha256OfDescriptor(int fd) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw CodeSigningError("SHA-256 is not available");
    }
    std::vector<unsigned char> buffer(256 * 1024);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw CodeSigningError(std::string("cannot read the executable: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two hex characters, high nibble first, so 0x3c gives "3c". SHA-256's 32
    // bytes yield the 64 characters that isHexDigest expects.
    for (unsigned int i = 0; i < size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string sha256OfFile(const std::string& path) {
    // Unlike the key lookup, this open follows symbolic links, so a link is hashed as its target.
    const fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw CodeSigningError("cannot open " + path + ": " + std::strerror(errno));
    }
    return sha256OfDescriptor(fd.get());
}

// Returns both keys as padded standard base64. The raw secret key is wiped from the stack before
// returning, while its base64 form lives on in the returned pair.
SigningKeyPair generateKeyPair() {
    initialiseSodium();
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    SigningKeyPair pair{toBase64(publicKey.data(), publicKey.size()),
                        toBase64(secretKey.data(), secretKey.size())};
    sodium_memzero(secretKey.data(), secretKey.size());
    return pair;
}

// Without a team and secret key, the result is ad hoc: only the identifier and the digest. With
// them, the team is validated, the trimmed secret key is decoded, and an ed25519 detached
// signature is made over signedMessage; the decoded key is zeroed afterwards. The executable is
// hashed before the team is checked, so an unreadable file fails first. All errors are thrown as
// CodeSigningError.
DetachedSignature sign(const std::string& executablePath, const std::string& identifier,
                       const std::optional<std::pair<std::string, std::string>>& teamAndSecretKey) {
    initialiseSodium();
    if (!isValidIdentifier(identifier)) {
        throw CodeSigningError("the identifier must be printable ASCII without spaces");
    }
    DetachedSignature signature{identifier, std::nullopt, sha256OfFile(executablePath), std::nullopt};
    if (!teamAndSecretKey) {
        return signature;
    }
    const auto& [team, secretKeyText] = *teamAndSecretKey;
    if (!isValidTeamIdentifier(team)) {
        throw CodeSigningError("the team identifier must be letters, digits, '.', '-' or '_'");
    }
    auto secretKey = fromBase64(text::trimmed(secretKeyText), crypto_sign_SECRETKEYBYTES);
    if (!secretKey) {
        throw CodeSigningError("the secret key is not a base64 ed25519 secret key");
    }
    const std::string message = signedMessage(identifier, team, signature.sha256);
    std::array<unsigned char, crypto_sign_BYTES> bytes{};
    crypto_sign_detached(bytes.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secretKey->data());
    sodium_memzero(secretKey->data(), secretKey->size());
    signature.teamIdentifier = team;
    signature.signature = toBase64(bytes.data(), bytes.size());
    return signature;
}

// Returns why a signature is rejected, or nullopt when it is accepted. The digest must match the
// caller's sha256 before trust is considered. A team identifier without a signature, or a
// signature without a team identifier, is refused rather than treated as ad hoc.
std::optional<std::string> validationFailure(const DetachedSignature& signature, const std::string& sha256,
                                             const std::string& trustDirectory) {
    initialiseSodium();
    if (!isValidIdentifier(signature.identifier)) {
        return "the identifier is not valid";
    }
    if (!isHexDigest(signature.sha256) || signature.sha256 != sha256) {
        return "the executable does not match its signature";
    }
    if (signature.teamIdentifier.has_value() != signature.signature.has_value()) {
        return "a team signature needs both a team identifier and a signature";
    }
    if (!signature.teamIdentifier) {
        return std::nullopt;  // ad hoc: the digest is all there is
    }
    // trustedKey validates the team name itself, so a malformed name in the JSON is reported as
    // untrusted.
    const auto key = trustedKey(*signature.teamIdentifier, trustDirectory);
    if (!key) {
        return "the team " + *signature.teamIdentifier + " is not trusted";
    }
    const auto bytes = fromBase64(*signature.signature, crypto_sign_BYTES);
    const std::string message =
        signedMessage(signature.identifier, *signature.teamIdentifier, signature.sha256);
    // A signature that does not decode to exactly crypto_sign_BYTES bytes gets the same message as
    // one that fails verification.
    if (!bytes ||
        crypto_sign_verify_detached(bytes->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key->data()) != 0) {
        return "the signature does not verify";
    }
    return std::nullopt;
}

// The digest comes from executableFd, while the signature file is found through executablePath, so
// the descriptor must be open on that file at its start. Every exception, including JSON and read
// errors, becomes nullopt, so an unsigned executable and a rejected one look the same to callers.
std::optional<Json> signingInformation(int executableFd, const std::string& executablePath,
                                       const std::string& trustDirectory) {
    try {
        // Asking for one byte more than the limit lets an oversized file be detected by its length
        // instead of being silently truncated.
        const auto text = fs::readSmallFile(signaturePath(executablePath), maximumSignatureFileSize + 1);
        if (!text || text->size() > maximumSignatureFileSize) {
            return std::nullopt;
        }
        const auto signature = json::decode<DetachedSignature>(*text);
        const std::string digest = sha256OfDescriptor(executableFd);
        // The reason text is dropped here; any reason at all yields nullopt.
        if (validationFailure(signature, digest, trustDirectory)) {
            return std::nullopt;
        }
        Json information = Json::object();
        information[std::string(identifierKey)] = signature.identifier;
        if (signature.teamIdentifier) {
            information[std::string(teamIdentifierKey)] = *signature.teamIdentifier;
        }
        information[std::string(digestKey)] = digest;
        information[std::string(executableKey)] = executablePath;
        return information;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Opening /proc/<pid>/exe reaches the running image itself, so the digest describes what actually
// runs. Reading the same link gives the path whose .sig file is consulted.
std::optional<Json> signingInformationForProcess(pid_t pid, const std::string& trustDirectory) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const fs::UniqueFd fd(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    // A target of 4096 bytes or more is refused, because readlink neither terminates nor reports
    // truncation, so a full buffer may hold a cut-off path.
    std::string path(4096, '\0');
    const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
        return std::nullopt;
    }
    path.resize(static_cast<size_t>(length));
    // The running file has been deleted or replaced: its signature cannot be found any more.
    static constexpr std::string_view deleted = " (deleted)";
    if (path.front() != '/' || (path.size() > deleted.size() && path.ends_with(deleted))) {
        return std::nullopt;
    }
    return signingInformation(fd.get(), path, trustDirectory);
}

}  // namespace CodeSigning
}  // namespace velto
