/*
 * Checks password hashing, token making and the users file through the calls of
 * access/users_file.h. Hashes are made at a cheap iteration count and verified, first as made and
 * then with one stored parameter altered. A small users file is written, read back and compared,
 * and its text and permission bits are inspected on disk. A table of broken texts then goes
 * straight to the parser, which must throw for each one.
 */
#include "access/users_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/error.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Iterations as low as PBKDF2's own lower limit: the tests check what is
// stored and compared, not the cost.
constexpr std::uint32_t kCheapIterations = 1000;

TEST(PasswordHash, VerifiesOnlyThePasswordItWasMadeFrom) {
    const PasswordHash made = hashPassword("correcta", kCheapIterations);
    EXPECT_EQ(made.algorithm, "pbkdf2-sha256");
    EXPECT_EQ(made.iterations, kCheapIterations);
    EXPECT_EQ(made.salt.size(), 16u);
    // At least one byte must differ from zero, so a derivation that left its output buffer cleared
    // would be caught here.
    EXPECT_NE(made.hash.find_first_not_of('\0'), std::string::npos);
    EXPECT_TRUE(verifyPassword(made, "correcta"));
    EXPECT_FALSE(verifyPassword(made, "correctA"));
    EXPECT_FALSE(verifyPassword(made, ""));
    // Each hash has its own salt.
    EXPECT_NE(hashPassword("correcta", kCheapIterations).hash, made.hash);
    // The stored parameters are the ones used.
    PasswordHash changed = made;
    // With 1001 rounds in place of 1000 the derived bytes no longer match the stored hash,
    // although salt and password are right.
    changed.iterations = kCheapIterations + 1;
    EXPECT_FALSE(verifyPassword(changed, "correcta"));
    changed = made;
    // One flipped bit in the first salt byte is enough. The copy is taken from made again before
    // each change, so only one field is wrong at a time.
    changed.salt[0] ^= 1;
    EXPECT_FALSE(verifyPassword(changed, "correcta"));
    changed = made;
    changed.algorithm = "md5";
    EXPECT_FALSE(verifyPassword(changed, "correcta"));
}

TEST(PasswordHash, DefaultCostIsCurrentGuidance) {
    EXPECT_GE(kPasswordIterations, 600000u);
}

TEST(Tokens, AreLongRandomAndKeptOnlyAsTheirDigest) {
    const std::string a = newToken();
    const std::string b = newToken();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(tokenDigest(a).size(), 32u);
    EXPECT_EQ(tokenDigest(a), tokenDigest(a));
    EXPECT_NE(tokenDigest(a), tokenDigest(b));
    // This is the standard SHA-256 result for "abc", so the digest is held to a fixed value and
    // not only to itself.
    EXPECT_EQ(hexText(tokenDigest("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UsersFile, WrittenFileReadsBackTheSameUsers) {
    TempDir dir;
    UsersFile file;
    file.users.push_back({"ana", Role::Operador, hashPassword("uno", kCheapIterations), {}});
    file.users.push_back(
        {"prog", Role::Lector, std::nullopt, {tokenDigest("t1"), tokenDigest("t2")}});
    // Only the folder of the settings path is used: registry.json is named here but never created.
    const auto path = usersFilePath(dir / "registry.json");
    EXPECT_EQ(path, dir / "usuarios.json");
    writeUsersFile(path, file);

    const UsersFile read = readUsersFile(path);
    ASSERT_EQ(read.users.size(), 2u);
    EXPECT_EQ(read.users[0].name, "ana");
    EXPECT_EQ(read.users[0].role, Role::Operador);
    ASSERT_TRUE(read.users[0].password);
    EXPECT_TRUE(verifyPassword(*read.users[0].password, "uno"));
    // A user without a password must come back without one, not with an empty hash.
    EXPECT_FALSE(read.users[1].password);
    EXPECT_EQ(read.users[1].tokenDigests, file.users[1].tokenDigests);
    // Neither the password nor a token is in the file.
    const std::string text = readFile(path);
    EXPECT_EQ(text.find("uno"), std::string::npos);
    // The quotes belong to the search, so only a JSON string that is exactly t1 would match.
    EXPECT_EQ(text.find("\"t1\""), std::string::npos);
    EXPECT_NE(text.find("\"iteraciones\": 1000"), std::string::npos);

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries. 0640 lets the owner write, the
    // group read and others do nothing.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    // A replaced file keeps the mode it was given.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    writeUsersFile(path, read);
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A file that does not exist means no users, while an existing empty text is an error, as the
// first broken case below shows.
TEST(UsersFile, MissingFileHasNoUsers) {
    TempDir dir;
    EXPECT_TRUE(readUsersFile(dir / "usuarios.json").users.empty());
}

class BrokenUsersFile : public ::testing::TestWithParam<const char*> {};

TEST_P(BrokenUsersFile, IsRefusedWhole) {
    EXPECT_THROW(parseUsersFile(GetParam()), Error) << GetParam();
}

// The cases go from the outside in: the document, the user's name and role, a repeated name, the
// tokens, the password. "abcd" is good hex but gives 2 bytes where a digest has 32. The full
// digest is refused because it stands as a string and not in a list. 99999999999 does not fit in
// 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenUsersFile,
    ::testing::Values(
        "", "[]", "{", "{\"usuarios\": {}}", "{\"otros\": []}", "{\"usuarios\": [1]}",
        "{\"usuarios\": [{\"rol\": \"lector\"}]}",
        "{\"usuarios\": [{\"nombre\": \"a\", \"rol\": \"jefe\"}]}",
        "{\"usuarios\": [{\"nombre\": \"a:b\", \"rol\": \"lector\"}]}",
        "{\"usuarios\": [{\"nombre\": \"\", \"rol\": \"lector\"}]}",
        "{\"usuarios\": [{\"nombre\": \"a\\nb\", \"rol\": \"lector\"}]}",
        "{\"usuarios\": [{\"nombre\": \"a\", \"rol\": \"lector\"}, "
        "{\"nombre\": \"a\", \"rol\": \"operador\"}]}",
        "{\"usuarios\": [{\"nombre\": \"a\", \"rol\": \"lector\", \"tokens\": [\"zz\"]}]}",
        "{\"usuarios\": [{\"nombre\": \"a\", \"rol\": \"lector\", \"tokens\": [\"abcd\"]}]}",
        "{\"usuarios\": [{\"nombre\": \"a\", \"rol\": \"lector\", \"tokens\": "
        "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"}]}",
        "{\"usuarios\": [{\"nombre\": \"a\", \"rol\": \"lector\", \"clave\": "
        "{\"algoritmo\": \"pbkdf2-sha256\", \"iteraciones\": 0, \"sal\": \"00\", "
        "\"hash\": \"00\"}}]}",
        "{\"usuarios\": [{\"nombre\": \"a\", \"rol\": \"lector\", \"clave\": "
        "{\"algoritmo\": \"pbkdf2-sha256\", \"iteraciones\": 99999999999, \"sal\": "
        "\"00\", \"hash\": \"00\"}}]}",
        "{\"usuarios\": [{\"nombre\": \"a\", \"rol\": \"lector\", \"clave\": "
        "{\"algoritmo\": \"pbkdf2-sha256\", \"iteraciones\": 1000, \"sal\": \"0g\", "
        "\"hash\": \"00\"}}]}"));

}  // namespace
}  // namespace velmora
