// velto-codesign: makes team keys, signs executables with a detached signature, checks them.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "VeltoSpikeCore/CodeSigning.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/Platform.hpp"

namespace {

using namespace velto;

// Returns 2 for a malformed team identifier and 1 when either key file already exists, so an
// existing key is not overwritten.
int keygen(const std::string& team, const std::string& directory) {
    if (!CodeSigning::isValidTeamIdentifier(team)) {
        std::cerr << "velto-codesign: the team identifier must be letters, digits, '.', '-' or '_'\n";
        return 2;
    }
    const std::string publicPath = platform::joinPath(directory, team + ".pub");
    const std::string secretPath = platform::joinPath(directory, team + ".key");
    struct stat info {};
    if (::stat(publicPath.c_str(), &info) == 0 || ::stat(secretPath.c_str(), &info) == 0) {
        std::cerr << "velto-codesign: a key of team " << team << " already exists in " << directory << "\n";
        return 1;
    }
    const auto pair = CodeSigning::generateKeyPair();
    // The secret key gets mode 0600 and the public key 0644; each file ends with a newline.
    fs::writeAtomically(secretPath, pair.secretKey + "\n", 0600);
    fs::writeAtomically(publicPath, pair.publicKey + "\n", 0644);
    std::cout << "public key: " << publicPath << "\nsecret key: " << secretPath
              << " (keep it out of every repository)\n";
    return 0;
}

// Returns 2 when team signing lacks --team or --key, and 1 when the key file cannot be read. With
// adhoc, team and keyPath are ignored and teamAndKey stays empty.
int sign(const std::string& executable, const std::string& identifier, const std::string& team,
         const std::string& keyPath, bool adhoc) {
    std::optional<std::pair<std::string, std::string>> teamAndKey;
    if (!adhoc) {
        if (team.empty() || keyPath.empty()) {
            std::cerr << "velto-codesign: sign needs --team and --key, or --adhoc\n";
            return 2;
        }
        const auto key = fs::readFile(keyPath);
        if (!key) {
            std::cerr << "velto-codesign: cannot read the secret key " << keyPath << "\n";
            return 1;
        }
        // The key is passed as the whole file text, including the newline that keygen appends.
        teamAndKey.emplace(team, *key);
    }
    const auto signature = CodeSigning::sign(executable, identifier, teamAndKey);
    // The signature goes to the executable's signature path and replaces any earlier one in a
    // single atomic write.
    fs::writeAtomically(CodeSigning::signaturePath(executable), json::encode(signature) + "\n", 0644);
    return 0;
}

// A missing signature file gives "not signed" and status 1. A signature that cannot be decoded
// throws, and main reports it with status 1. The check uses the hash of the executable as it is
// now and the keys in the trust directory.
int verify(const std::string& executable, const std::string& trustDirectory) {
    const auto text = fs::readFile(CodeSigning::signaturePath(executable));
    if (!text) {
        std::cerr << executable << ": not signed\n";
        return 1;
    }
    const auto signature = json::decode<DetachedSignature>(*text);
    if (const auto failure = CodeSigning::validationFailure(signature, CodeSigning::sha256OfFile(executable),
                                                            trustDirectory)) {
        std::cerr << executable << ": invalid: " << *failure << "\n";
        return 1;
    }
    std::cout << executable << ": valid\n";
    return 0;
}

// Only shows what the signature file says; nothing is validated. "ed25519" is printed when the
// signature field is present, and "adhoc" otherwise.
int display(const std::string& executable) {
    const auto text = fs::readFile(CodeSigning::signaturePath(executable));
    if (!text) {
        std::cerr << executable << ": not signed\n";
        return 1;
    }
    const auto signature = json::decode<DetachedSignature>(*text);
    std::cout << "Executable=" << executable << "\n"
              << "Identifier=" << signature.identifier << "\n"
              << "TeamIdentifier=" << signature.teamIdentifier.value_or("not set") << "\n"
              << "Signature=" << (signature.signature ? "ed25519" : "adhoc") << "\n"
              << "SHA256=" << signature.sha256 << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velto-codesign: detached code signatures of executables"};
    // require_subcommand(1) means exactly one subcommand is parsed, which is why display can be
    // the last fallback below without its own check.
    app.require_subcommand(1);

    // Every subcommand writes into these shared variables; directory defaults to the current
    // directory.
    std::string team, directory = ".", executable, identifier, keyPath;
    std::string trustDirectory = platform::trustDirectory();
    bool adhoc = false;

    auto* keygenCommand = app.add_subcommand("keygen", "make a team key pair: <team>.pub and <team>.key");
    keygenCommand->add_option("--team", team, "team identifier")->required();
    keygenCommand->add_option("--output-directory", directory, "where the two key files go");

    auto* signCommand = app.add_subcommand("sign", "write <executable>.sig");
    signCommand->add_option("--identifier", identifier, "signing identifier")->required();
    signCommand->add_option("--team", team, "team identifier");
    signCommand->add_option("--key", keyPath, "the team's secret key file");
    signCommand->add_flag("--adhoc", adhoc, "sign without a team");
    signCommand->add_option("executable", executable)->required();

    auto* verifyCommand = app.add_subcommand("verify", "check <executable>.sig against the trust directory");
    verifyCommand->add_option("--trust-directory", trustDirectory, "directory of <team>.pub files");
    verifyCommand->add_option("executable", executable)->required();

    auto* displayCommand = app.add_subcommand("display", "show what <executable>.sig says");
    displayCommand->add_option("executable", executable)->required();

    // CLI11_PARSE returns from main with CLI11's exit code on a parse error or a help request.
    CLI11_PARSE(app, argc, argv);
    try {
        if (keygenCommand->parsed()) {
            return keygen(team, directory);
        }
        if (signCommand->parsed()) {
            return sign(executable, identifier, team, keyPath, adhoc);
        }
        if (verifyCommand->parsed()) {
            return verify(executable, trustDirectory);
        }
        return display(executable);
    } catch (const std::exception& error) {
        std::cerr << "velto-codesign: " << error.what() << "\n";
        return 1;
    }
}
