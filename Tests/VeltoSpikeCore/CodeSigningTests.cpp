// Detached signatures with throwaway team keys: what is valid, what is not, and the signing
// dictionary of a running process.
#include "VeltoSpikeCore/CodeSigning.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Support/TestSupport.hpp"
#include "VeltoSpikeCore/FileSystem.hpp"
#include "VeltoSpikeCore/ProcessLauncher.hpp"

namespace velto {
namespace {

// Each test gets a fresh temporary directory with a trust subdirectory and two generated key
// pairs. The team key's public half is installed as TEAM.pub; the stranger key is never installed,
// so it can only produce signatures that must be rejected.
class CodeSigningTests : public ::testing::Test {
  protected:
    testing::TemporaryDirectory directory;
    // trust is built from directory, so it must stay declared after it, because members are
    // initialised in declaration order.
    std::string trust = directory / "trust";
    SigningKeyPair team = CodeSigning::generateKeyPair();
    SigningKeyPair stranger = CodeSigning::generateKeyPair();

    // The key file is named after the team identifier: signatures made with the team name TEAM
    // verify against this file.
    void SetUp() override { fs::writeAtomically(trust + "/TEAM.pub", team.publicKey + "\n"); }

    // Copies a real executable, /bin/sleep by default, and makes it runnable, so each test signs
    // its own file. copy_file throws if the name is already used in the directory.
    std::string program(const std::string& name, const std::string& source = "/bin/sleep") {
        const std::string path = directory / name;
        std::filesystem::copy_file(source, path);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Stores the detached signature as JSON at signaturePath(path). A nullopt key produces a
    // signature with no team.
    void sign(const std::string& path, const std::string& identifier,
              std::optional<std::pair<std::string, std::string>> key) {
        fs::writeAtomically(CodeSigning::signaturePath(path),
                            json::encode(CodeSigning::sign(path, identifier, key)));
    }
    // Asks for the signing dictionary through a read-only descriptor plus the path, and closes the
    // descriptor before returning. nullopt means the file has no valid signature.
    std::optional<Json> information(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto result = CodeSigning::signingInformation(fd, path, trust);
        ::close(fd);
        return result;
    }
};

TEST_F(CodeSigningTests, ATeamSignatureYieldsTheIdentifierAndTeam) {
    const auto path = program("host");
    sign(path, "io.velto.Velto", std::pair{"TEAM", team.secretKey});
    const auto dictionary = information(path);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ((*dictionary)["identifier"], "io.velto.Velto");
    EXPECT_EQ((*dictionary)["teamIdentifier"], "TEAM");
    EXPECT_EQ((*dictionary)["sha256"], CodeSigning::sha256OfFile(path));
}

TEST_F(CodeSigningTests, AnAdHocSignatureCarriesNoTeam) {
    const auto path = program("adhoc");
    sign(path, "io.velto.Velto", std::nullopt);
    const auto dictionary = information(path);
    ASSERT_TRUE(dictionary);
    EXPECT_FALSE(dictionary->contains("teamIdentifier"));
}

// Each file breaks one rule: no signature, a team with no key in trust, the TEAM name signed with
// the wrong key, bytes changed after signing, an edited identifier, unparsable signature JSON, and
// a team name that leads out of the trust directory.
TEST_F(CodeSigningTests, EverythingElseIsNotValid) {
    const auto signedBy = [&](const std::string& name, const std::string& teamName,
                              const std::string& secret) {
        const auto path = program(name);
        sign(path, "io.velto.Velto", std::pair{teamName, secret});
        return path;
    };
    const auto unsignedPath = program("unsigned");
    const auto untrusted = signedBy("untrusted", "STRANGER", stranger.secretKey);
    const auto forged = signedBy("forged", "TEAM", stranger.secretKey);
    const auto tampered = signedBy("tampered", "TEAM", team.secretKey);
    // Appending one byte changes the file's hash after the signature was made.
    std::ofstream(tampered, std::ios::app) << 'x';
    const auto edited = signedBy("edited", "TEAM", team.secretKey);
    auto signature = json::decode<DetachedSignature>(*fs::readFile(edited + ".sig"));
    signature.identifier = "io.velto.Other";
    fs::writeAtomically(edited + ".sig", json::encode(signature));
    const auto garbled = signedBy("garbled", "TEAM", team.secretKey);
    fs::writeAtomically(garbled + ".sig", "{\"identifier\":");
    const auto traversal = program("traversal");
    // The hash here is correct, but the team name ../trust/TEAM would reach TEAM.pub if it were
    // used as a path, so it must be refused.
    fs::writeAtomically(traversal + ".sig",
                        json::encode(DetachedSignature{"io.velto.Velto", "../trust/TEAM",
                                                       CodeSigning::sha256OfFile(traversal), "AAAA"}));

    for (const auto& path : {unsignedPath, untrusted, forged, tampered, edited, garbled, traversal}) {
        EXPECT_EQ(information(path), std::nullopt) << path;
    }
}

// A public key file that group and others can write (mode 0666) is refused even though the
// signature matches it.
TEST_F(CodeSigningTests, AKeyThatOthersCanChangeIsNotTrusted) {
    const auto path = program("host");
    sign(path, "io.velto.Velto", std::pair{"TEAM", team.secretKey});
    ::chmod((trust + "/TEAM.pub").c_str(), 0666);
    EXPECT_EQ(information(path), std::nullopt);
}

// The signed copy runs sleep 30, which keeps the process alive for the lookups. Its dictionary
// names the path of the main executable.
TEST_F(CodeSigningTests, ReadsTheRunningFileOfALiveProcess) {
    const auto path = program("running");
    sign(path, "io.velto.Velto", std::pair{"TEAM", team.secretKey});
    ProcessLaunchRequest request;
    request.executable = path;
    request.arguments = {"30"};
    const pid_t pid = ProcessLauncher::spawnDetached(request);
    const auto dictionary = CodeSigning::signingInformationForProcess(pid, trust);
    ASSERT_TRUE(dictionary);
    EXPECT_EQ((*dictionary)["mainExecutable"], path);

    // Once the file it runs is replaced, the process has no readable signature any more.
    std::filesystem::remove(path);
    // Removing the file first means the new copy is a different file at the same path rather than
    // a rewrite of the running one, and its fresh valid signature does not apply to the live
    // process.
    std::filesystem::copy_file("/bin/sleep", path);
    sign(path, "io.velto.Velto", std::pair{"TEAM", team.secretKey});
    EXPECT_EQ(CodeSigning::signingInformationForProcess(pid, trust), std::nullopt);
    ::kill(pid, SIGKILL);
    // A pid with no process behind it also yields nullopt rather than an error.
    EXPECT_EQ(CodeSigning::signingInformationForProcess(999999999, trust), std::nullopt);
}

}  // namespace
}  // namespace velto
