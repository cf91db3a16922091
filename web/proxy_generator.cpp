/*
 * Builds JavaScript source from the registered class and method descriptions and puts it on disk.
 * For each method the parameters are turned into JavaScript lists, a verb and URL segment are
 * derived from its name, and the types of its inputs decide whether they go in the URL or in a
 * request body. The text is complete in memory before a temporary file is made, which is then
 * filled, made readable, synced, closed and renamed, in that order. A separate check compares file
 * times to tell whether the text has to be written again.
 */
#include "web/proxy_generator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ascii_case.h"
#include "common/error.h"
#include "web/path_mask.h"

namespace velmora {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kExcludedClass = "DSMetadata";
constexpr std::string_view kExcludedMethods = "AS_*";

// A JavaScript string literal. Names are identifiers in practice, but the
// proxy must parse whatever a description holds.
std::string jsString(std::string_view text) {
    std::string literal = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            literal += '\\';
            literal += c;
        } else if (byte < 0x20 || c == '<') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", byte);
            literal += escape;
        } else {
            literal += c;
        }
    }
    return literal + "\"";
}

// Accepts ASCII names only: "año" or "class" gives false, and the callers then use a quoted
// property or a made-up argument name. Rejecting a valid name costs only readability, while
// accepting a bad one would break the whole script.
bool isJsIdentifier(std::string_view name) {
    static constexpr std::array<std::string_view, 46> kReserved = {
        "arguments", "await",      "break",   "case",    "catch",      "class",     "const",
        "continue",  "debugger",   "default", "delete",  "do",         "else",      "enum",
        "eval",      "export",     "extends", "false",   "finally",    "for",       "function",
        "if",        "implements", "import",  "in",      "instanceof", "interface", "let",
        "new",       "null",       "package", "private", "protected",  "public",    "return",
        "static",    "super",      "switch",  "this",    "throw",      "true",      "try",
        "typeof",    "var",        "void",    "while"};
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) {
        return false;
    }
    const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '$';
    });
    return plain && std::find(kReserved.begin(), kReserved.end(), name) == kReserved.end();
}

// How the REST layer reaches a method: the verb, and the method segment of
// its URL (before percent encoding, which the executor does).
struct Route {
    std::string verb;
    std::string segment;
};

// The verb prefixes of the REST grammar: a method named "update<rest>" is
// POST <rest>, and so on; the built-in classes take no prefix.
Route naturalRoute(std::string_view className, std::string_view methodName) {
    if (className != "DSAdmin" && className != "DSMetadata") {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPrefixes = {
            {{"update", "POST"}, {"accept", "PUT"}, {"cancel", "DELETE"}}};
        for (const auto& [prefix, verb] : kPrefixes) {
            // Something must remain after the prefix: "updateItem" becomes POST "Item", but plain
            // "update" stays GET "update". The prefix is compared without regard to case, and the
            // rest keeps its letters.
            if (methodName.size() > prefix.size() &&
                equalsIgnoringCase(methodName.substr(0, prefix.size()), prefix)) {
                return {std::string(verb), std::string(methodName.substr(prefix.size()))};
            }
        }
    }
    return {"GET", std::string(methodName)};
}

// JSON values, tables and streams do not fit in a URL segment; every other
// input does.
bool inputsTravelInUrl(const MethodDescription& method) {
    // A parameter that only gives output does not count here, even when it is a table or a stream.
    return std::none_of(method.parameters.begin(), method.parameters.end(), [](const auto& p) {
        return p.takesInput() && (p.type == ValueType::Json || p.type == ValueType::Table ||
                                  p.type == ValueType::Stream);
    });
}

struct JsMethod {
    std::string inputList;    // "Name, Count"
    std::string inputArray;   // "[Name, Count]"
    std::string outputNames;  // ["Response", "result"]
};

JsMethod jsSignature(const MethodDescription& method) {
    JsMethod js;
    std::string inputs;
    std::string outputs;
    for (std::size_t i = 0; i < method.parameters.size(); ++i) {
        const auto& parameter = method.parameters[i];
        if (parameter.takesInput()) {
            const std::string name =
                isJsIdentifier(parameter.name) ? parameter.name : "arg" + std::to_string(i);
            inputs += (inputs.empty() ? "" : ", ") + name;
        }
        // Not an else: a parameter that both takes input and gives output belongs in both lists.
        if (parameter.givesOutput()) {
            outputs += (outputs.empty() ? "" : ", ") + jsString(parameter.name);
        }
    }
    // The function's own result comes last, after the output parameters, under the fixed name
    // "result".
    if (method.resultType) {
        outputs += (outputs.empty() ? "" : ", ") + jsString("result");
    }
    js.inputList = inputs;
    js.inputArray = "[" + inputs + "]";
    js.outputNames = "[" + outputs + "]";
    return js;
}

// For "updateItem" with one integer input Id and a result, the member calls
// executor.executeMethod("POST", "Item", [Id], null, ["result"]), and "updateItem_URL" calls
// executor.getMethodURL("Item", [Id]). With a JSON input the call becomes executeMethod("POST",
// "Item", [], {"_parameters": [Id]}, ["result"]) and there is no URL companion.
std::string methodMembers(const ClassDescription& serverClass, const MethodDescription& method) {
    const JsMethod js = jsSignature(method);
    const Route natural = naturalRoute(serverClass.name, method.name);
    const std::string member = "this[" + jsString(method.name) + "]";
    std::string text;
    if (inputsTravelInUrl(method)) {
        text += "    " + member + " = function (" + js.inputList + ") {\n";
        text += "        return executor.executeMethod(" + jsString(natural.verb) + ", " +
                jsString(natural.segment) + ", " + js.inputArray + ", null, " + js.outputNames +
                ");\n";
        text += "    };\n";
        text += "    this[" + jsString(method.name + "_URL") + "] = function (" + js.inputList +
                ") {\n";
        text += "        return executor.getMethodURL(" + jsString(natural.segment) + ", " +
                js.inputArray + ");\n";
        text += "    };\n";
        return text;
    }
    // Inputs that need the body go in its "_parameters" array; GET and DELETE
    // carry no body, so such a method is reached by POST with its name in
    // double quotes, which the REST layer looks up without a verb prefix.
    Route route = natural;
    if (route.verb != "POST" && route.verb != "PUT") {
        // The full name is used, not the segment, which may have lost its prefix: "cancelOrder"
        // with a table input changes from DELETE "Order" to POST "\"cancelOrder\"". The added
        // quotes are part of the segment, and jsString escapes them in the script.
        route = {"POST", "\"" + method.name + "\""};
    }
    text += "    " + member + " = function (" + js.inputList + ") {\n";
    // Once one input needs the body, all of them go there in their declared order, and the list
    // for the URL stays empty.
    text += "        return executor.executeMethod(" + jsString(route.verb) + ", " +
            jsString(route.segment) + ", [], {\"_parameters\": " + js.inputArray + "}, " +
            js.outputNames + ");\n";
    text += "    };\n";
    return text;
}

// The mask ignores case, so "as_Login" is left out too. Constructors and class list both ask here,
// which keeps them in agreement.
bool isExposed(const MethodDescription& method) {
    return !matchesMask(kExcludedMethods, method.name);
}

// A class whose name is no JavaScript identifier cannot be a function declaration, so it is
// assigned to a quoted property of globalThis. That form is a statement, hence the "};" at its end
// where the declaration has "}".
std::string classConstructor(const ClassDescription& serverClass) {
    std::string text =
        isJsIdentifier(serverClass.name)
            ? "function " + serverClass.name + "(connectionInfo) {\n"
            : "globalThis[" + jsString(serverClass.name) + "] = function (connectionInfo) {\n";
    text += "    var executor = new ServerFunctionExecutor(" + jsString(serverClass.name) +
            ", connectionInfo);\n";
    text += "    this.executor = executor;\n";
    for (const auto& method : serverClass.methods) {
        if (isExposed(method)) {
            text += "\n" + methodMembers(serverClass, method);
        }
    }
    text += isJsIdentifier(serverClass.name) ? "}\n" : "};\n";
    return text;
}

std::string classList(const std::vector<const ClassDescription*>& classes) {
    std::string text = "var JSProxyClassList = {";
    for (std::size_t c = 0; c < classes.size(); ++c) {
        // The separator goes before each entry but the first, so no comma trails; with no classes
        // the table is an empty object.
        text += c == 0 ? "\n" : ",\n";
        text += "    " + jsString(classes[c]->name) + ": [";
        bool first = true;
        for (const auto& method : classes[c]->methods) {
            if (isExposed(method)) {
                text += (first ? "" : ", ") + jsString(method.name);
                first = false;
            }
        }
        text += "]";
    }
    return text + "\n};\n";
}

Error cannotCreate(const std::filesystem::path& file, int err) {
    return Error("EFCreateError",
                 "Cannot create file \"" + file.string() + "\". " + std::strerror(err));
}

void writeAll(int fd, std::string_view data, const std::filesystem::path& file) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw cannotCreate(file, errno);
        }
        // write may take fewer bytes than offered: the part written is dropped and the loop offers
        // the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string javaScriptRestProxy(const ServerMethodRegistry& methods) {
    // The constructors and the class list are both made from this one filtered list, so neither
    // names a class the other lacks.
    std::vector<const ClassDescription*> classes;
    for (const auto& serverClass : methods.classes()) {
        if (!equalsIgnoringCase(serverClass.name, kExcludedClass)) {
            classes.push_back(&serverClass);
        }
    }
    std::string text(kUtf8Mark);
    text +=
        "// The client proxy of this server's REST methods. The server writes it\n"
        "// again whenever it is missing or older than the server program, so\n"
        "// changes made here do not last. Load ServerFunctionExecutor.js first.\n"
        "// Every method returns a promise of its results: the value itself when\n"
        "// the method gives one value, an object of named values when it gives\n"
        "// more.\n";
    for (const auto* serverClass : classes) {
        text += "\n" + classConstructor(*serverClass);
    }
    text += "\n" + classList(classes);
    return text;
}

void writeJavaScriptRestProxy(const ServerMethodRegistry& methods,
                              const std::filesystem::path& file) {
    const std::string text = javaScriptRestProxy(methods);
    // mkostemp overwrites the six X's in place, so the string must be modifiable and afterwards
    // holds the real temporary name. Each call gets a file of its own, so concurrent writers do
    // not mix their output.
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throw cannotCreate(file, errno);
    }
    // Removes the temporary file and returns the error for the caller to throw. The error number
    // is passed by value, so unlink cannot change it.
    const auto fail = [&](int err) {
        ::unlink(temporary.c_str());
        return cannotCreate(file, err);
    };
    try {
        writeAll(fd, text, file);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // mkostemp makes the file private; the proxy is for everyone to read.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        // Saved first, because close may set errno itself. The sync comes before the rename so
        // that the final name is not given to contents still unwritten.
        const int err = errno;
        ::close(fd);
        throw fail(err);
    }
    // A delayed write error can show up only at close, so it is checked before the old file is
    // replaced.
    if (::close(fd) != 0) {
        throw fail(errno);
    }
    // rename replaces the target in one step only within one file system, which is why the
    // temporary name lies beside it.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        throw fail(errno);
    }
}

bool isProxyFileName(const std::filesystem::path& file) {
    return equalsIgnoringCase(file.filename().string(), "serverfunctions.js");
}

bool proxyIsDue(const std::filesystem::path& file, const std::filesystem::path& executable) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        return true;
    }
    const auto fileTime = std::filesystem::last_write_time(file, error);
    if (error) {
        // The file exists but its age is unknown, so it is kept.
        return false;
    }
    const auto executableTime = std::filesystem::last_write_time(executable, error);
    if (error) {
        return false;
    }
    // Equal times do not count as older, so a file stamped the same as the executable is kept.
    return fileTime < executableTime;
}

}  // namespace velmora
