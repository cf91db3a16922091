// velmora-bascula-usuario: manages the station's users file.
//   agregar NOMBRE --rol R [--stdin]   adds a user or changes one's password and role
//   token NOMBRE                       gives the user a new token, printed once
//   quitar NOMBRE                      removes a user and their tokens
//   listar                             names, roles, whether each has a password, token counts
// --settings FILE names the station's settings file; the users file is
// beside it.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "access/role.h"
#include "access/secrets.h"
#include "access/users_file.h"
#include "common/error.h"

namespace {

using namespace velmora;

// Runs one user-management command per invocation: the arguments become an Options, the whole
// users file is read into memory, and the command lists it or changes it and writes it back whole.
// The write comes after the change has succeeded in memory, so a refused password or an unknown
// user leaves the file as it was. Results go to standard output, while prompts and errors go to
// standard error. The exit status is 0 on success, 1 when the command fails and 2 when the
// arguments are wrong.
constexpr const char* kDefaultSettings = "/etc/velmora-bascula/registry.json";

// The parsed command line. When parse() returns one, name is valid for every command but "listar",
// where it is empty, and role is set for "agregar", which add() relies on when it dereferences it.
struct Options {
    std::string command;
    std::string name;
    std::optional<Role> role;
    bool fromStdin = false;
    std::filesystem::path settings = kDefaultSettings;
};

std::string usage(const std::string& program) {
    return "Uso: " + program +
           " [--settings ARCHIVO] agregar NOMBRE --rol lector|operador|administrador [--stdin]\n"
           "     " +
           program +
           " [--settings ARCHIVO] token NOMBRE\n"
           "     " +
           program +
           " [--settings ARCHIVO] quitar NOMBRE\n"
           "     " +
           program + " [--settings ARCHIVO] listar\n";
}

// Returns nothing and fills error at the first problem found. Options may stand before, between or
// after the plain words, and a repeated option keeps its last value.
std::optional<Options> parse(const std::vector<std::string>& args, std::string& error) {
    Options options;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--rol" || arg == "--settings") {
            if (i + 1 >= args.size()) {
                error = arg + " necesita un valor";
                return std::nullopt;
            }
            // The next argument is taken as the value whatever it looks like, and advancing i here
            // keeps the loop from reading it again as a word.
            const std::string& value = args[++i];
            if (arg == "--settings") {
                options.settings = value;
            } else if (!(options.role = roleNamed(value))) {
                error = "rol desconocido: " + value;
                return std::nullopt;
            }
        } else if (arg == "--stdin") {
            options.fromStdin = true;
        } else if (arg.starts_with("--")) {
            error = "opción desconocida: " + arg;
            return std::nullopt;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) {
        error = "falta la orden";
        return std::nullopt;
    }
    options.command = words[0];
    const bool named = options.command != "listar";
    // The command counts as a word: "quitar ana" has two and "listar" one, so "listar ana" is
    // refused.
    if (words.size() != (named ? 2u : 1u) ||
        (options.command != "agregar" && options.command != "token" &&
         options.command != "quitar" && options.command != "listar")) {
        error = "orden o argumentos no válidos";
        return std::nullopt;
    }
    if (named) {
        options.name = words[1];
        if (!isValidUserName(options.name)) {
            error = "nombre de usuario no válido (1 a 64 caracteres, sin \":\" ni controles)";
            return std::nullopt;
        }
    }
    if (options.command == "agregar" && !options.role) {
        error = "agregar necesita --rol";
        return std::nullopt;
    }
    return options;
}

// One line from standard input, or from the terminal without echo.
std::optional<std::string> readSecretLine(const std::string& prompt, bool fromStdin) {
    std::string line;
    if (fromStdin || !::isatty(STDIN_FILENO)) {
        if (!std::getline(std::cin, line)) {
            return std::nullopt;
        }
        // getline removes only the "\n", so a line ending in "\r\n" would otherwise leave a "\r"
        // as part of the password.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    }
    std::cerr << prompt << std::flush;
    termios saved{};
    ::tcgetattr(STDIN_FILENO, &saved);
    termios silent = saved;
    // Only echo is turned off; line editing stays as it was, so the user can still correct a
    // typing mistake before Enter.
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    // The outcome is kept rather than acted on at once, so the terminal gets its saved settings
    // back even when the input ends.
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
    if (!read) {
        return std::nullopt;
    }
    return line;
}

// Changes only the record in memory and returns the exit status; run() writes the file when it is
// 0. An existing user keeps their tokens.
int add(const Options& options, UsersFile& file) {
    // Mirrors the choice inside readSecretLine: the password is asked for twice only when it is
    // typed unseen.
    const bool interactive = !options.fromStdin && ::isatty(STDIN_FILENO);
    auto password = readSecretLine("Contraseña: ", options.fromStdin);
    if (!password || password->empty()) {
        std::cerr << "La contraseña no puede estar vacía\n";
        return 1;
    }
    if (interactive) {
        const auto again = readSecretLine("Repita la contraseña: ", false);
        if (!again || !sameSecret(*again, *password)) {
            std::cerr << "Las contraseñas no coinciden\n";
            return 1;
        }
    }
    UserRecord* user = file.find(options.name);
    if (user == nullptr) {
        file.users.push_back({options.name, *options.role, std::nullopt, {}});
        // Taken after the insertion, since push_back may move the records.
        user = &file.users.back();
    }
    user->role = *options.role;
    user->password = hashPassword(*password);
    return 0;
}

int run(const Options& options) {
    const auto path = usersFilePath(options.settings);
    UsersFile file = readUsersFile(path);
    if (options.command == "listar") {
        for (const auto& user : file.users) {
            std::cout << user.name << "\t" << roleName(user.role) << "\t"
                      << (user.password ? "con contraseña" : "sin contraseña") << "\t"
                      << user.tokenDigests.size() << " token(s)\n";
        }
        return 0;
    }
    if (options.command == "agregar") {
        if (const int status = add(options, file); status != 0) {
            return status;
        }
        writeUsersFile(path, file);
        return 0;
    }
    UserRecord* user = file.find(options.name);
    if (user == nullptr) {
        std::cerr << "No existe el usuario " << options.name << "\n";
        return 1;
    }
    if (options.command == "quitar") {
        // Compares with options.name rather than user->name, because user points into the vector
        // whose elements are being shifted. The token digests go with the record.
        std::erase_if(file.users, [&](const UserRecord& u) { return u.name == options.name; });
        writeUsersFile(path, file);
        return 0;
    }
    const std::string token = newToken();
    // Adds to the earlier tokens, which stay in the list. The file is written before the token is
    // printed, so a failed write never shows a token that was not stored.
    user->tokenDigests.push_back(tokenDigest(token));
    writeUsersFile(path, file);
    // Only its hash is kept: this is the one time the token is seen.
    std::cout << token << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = "velmora-bascula-usuario";
    std::string error;
    const auto options = parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::cerr << program << ": " << error << "\n" << usage(program);
        return 2;
    }
    try {
        return run(*options);
    } catch (const velmora::Error& failure) {
        std::cerr << program << ": " << failure.message() << "\n";
    } catch (const std::exception& failure) {
        std::cerr << program << ": " << failure.what() << "\n";
    }
    return 1;
}
