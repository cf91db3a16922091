/*
 * Builds the descriptions of the two built-in classes, each method being an entry with its
 * parameters, result type and the lambda that answers it. The lambdas share one catalog through a
 * shared pointer and read it when called, so their answers follow its contents at that moment. A
 * call's arguments arrive as slots in the order the parameters are declared, and the lambdas pick
 * them by index, so a parameter list and its lambda must change together. Name filters go through
 * matchesPattern, exact lookups through classNamed, and results leave as a table or as JSON.
 */
#include "service/builtin_classes.h"

#include <string>
#include <utility>

#include "common/ascii_case.h"
#include "common/error.h"

namespace velmora {

namespace {

using Catalog = std::shared_ptr<const ServerCatalog>;

// The text GetDSServerName answers in both classes.
constexpr const char* kServerName = "DSServer1";
// Every class lives in the executable itself, not in a package.
constexpr const char* kPackageName = "";
// The one procedure type GetProcedures reports. The client's type argument is matched against it
// as a pattern, so "server*" selects the procedures and "Table" selects none.
constexpr const char* kProcedureType = "ServerMethod";

// Text is the default type because names, patterns and tokens make up the bulk of the signatures.
// The direction is fixed to In, so the one Out parameter, in NotifyCallback, is written out in
// full.
ParameterDescription input(std::string name, ValueType type = ValueType::Text) {
    return {std::move(name), ParameterDirection::In, type};
}

// A null slot reads as an empty string. Used as a pattern that matches everything, so an argument
// the client leaves out lifts the filter; used as a class or method name, it goes into the lookup
// as an empty name. The index is not checked and must lie within the declared parameters.
std::string textAt(const std::vector<Value>& slots, std::size_t index) {
    return slots[index].isNull() ? std::string() : slots[index].asText();
}

// The switch has no default, so a compiler can warn here when a direction is added without a name.
std::string_view directionName(ParameterDirection direction) {
    switch (direction) {
        case ParameterDirection::In:
            return "In";
        case ParameterDirection::Out:
            return "Out";
        case ParameterDirection::InOut:
            return "InOut";
    }
    // Reached only by a value outside the three enumerators; without it the function could end
    // without returning.
    return "In";
}

// Keeps the columns although there are no rows, so a client that reads the table by column name
// still finds its layout.
Value emptyTable(std::vector<TableColumn> columns) {
    return Value::table({std::move(columns), {}});
}

// Returns the first class with that name, letter case ignored. The reference points into the
// catalog, so it holds only while the catalog is alive and unchanged. An unknown name throws,
// which spares the callers a test for "not found".
const ClassDescription& classNamed(const ServerCatalog& catalog, std::string_view name) {
    for (const auto& serverClass : catalog) {
        if (equalsIgnoringCase(serverClass.name, name)) {
            return serverClass;
        }
    }
    throw Error("EInvalidRequest", "Server class " + std::string(name) + " was not found");
}

// The JSON DescribeMethod answers. Names are taken from the catalog, so the client gets the
// registered spelling whatever case it asked with.
nlohmann::json methodJson(const ClassDescription& serverClass, const MethodDescription& method) {
    nlohmann::json parameters = nlohmann::json::array();
    for (const auto& parameter : method.parameters) {
        // Every inner pair starts with a string, so nlohmann reads the outer braces as an object
        // with three keys, not as an array of arrays.
        parameters.push_back({{"name", parameter.name},
                              {"direction", directionName(parameter.direction)},
                              {"type", valueTypeName(parameter.type)}});
    }
    nlohmann::json described = nlohmann::json::object();
    described["name"] = serverClass.name + "." + method.name;
    described["className"] = serverClass.name;
    described["methodName"] = method.name;
    described["parameters"] = std::move(parameters);
    // Both branches must be json for the conditional to compile. A default json is null, so
    // "resultType" is present even for a method that returns nothing.
    described["resultType"] =
        method.resultType ? nlohmann::json(valueTypeName(*method.resultType)) : nlohmann::json();
    return described;
}

// Calls every method of every class whose names match, in registration order.
template <class Visit>
void forEachMethod(const ServerCatalog& catalog, std::string_view classPattern,
                   std::string_view methodPattern, Visit visit) {
    // The class name is tested once, before its methods, so a class that fails is skipped whole.
    // The visitor gets references into the catalog and should copy whatever it keeps.
    for (const auto& serverClass : catalog) {
        if (!matchesPattern(classPattern, serverClass.name)) {
            continue;
        }
        for (const auto& method : serverClass.methods) {
            if (matchesPattern(methodPattern, method.name)) {
                visit(serverClass, method);
            }
        }
    }
}

// One row per method of the whole catalog. A method without a result gets a default Value in
// ResultType instead of a type name.
Value serverMethodsTable(const ServerCatalog& catalog) {
    Table table{{{"MethodAlias", ValueType::Text},
                 {"ClassName", ValueType::Text},
                 {"MethodName", ValueType::Text},
                 {"ResultType", ValueType::Text}},
                {}};
    forEachMethod(catalog, "", "", [&](const auto& serverClass, const auto& method) {
        table.rows.push_back({Value::text(serverClass.name + "." + method.name),
                              Value::text(serverClass.name), Value::text(method.name),
                              method.resultType
                                  ? Value::text(std::string(valueTypeName(*method.resultType)))
                                  : Value()});
    });
    return Value::table(std::move(table));
}

// One row per parameter, then one for the result ("Result" for its name and
// direction), of every method whose full name matches.
Value parametersTable(const ServerCatalog& catalog, std::string_view fullNamePattern,
                      std::string_view firstColumn) {
    // The caller names the first column because both classes offer the same rows under different
    // headings: "MethodAlias" in DSAdmin, "ProcedureName" in DSMetadata.
    Table table{{{std::string(firstColumn), ValueType::Text},
                 {"ParameterName", ValueType::Text},
                 {"Direction", ValueType::Text},
                 {"Type", ValueType::Text}},
                {}};
    forEachMethod(catalog, "", "", [&](const auto& serverClass, const auto& method) {
        const std::string fullName = serverClass.name + "." + method.name;
        // The pattern covers class and method together, so forEachMethod cannot apply it to either
        // name alone. "DSAdmin.Find*" keeps FindPackages, FindClasses and FindMethods; the last of
        // these gives four rows, three for its parameters and one for its result.
        if (!matchesPattern(fullNamePattern, fullName)) {
            return;
        }
        for (const auto& parameter : method.parameters) {
            table.rows.push_back({Value::text(fullName), Value::text(parameter.name),
                                  Value::text(std::string(directionName(parameter.direction))),
                                  Value::text(std::string(valueTypeName(parameter.type)))});
        }
        // A method with neither parameters nor result therefore leaves no row at all in this
        // table, though serverMethodsTable still lists it.
        if (method.resultType) {
            table.rows.push_back({Value::text(fullName), Value::text("Result"),
                                  Value::text("Result"),
                                  Value::text(std::string(valueTypeName(*method.resultType)))});
        }
    });
    return Value::table(std::move(table));
}

// Being [[noreturn]], it can be the whole body of a lambda declared to return a Value, with no
// return statement after it.
[[noreturn]] void refuseChange() {
    throw Error("EInvalidOperation",
                "This server does not change its server classes or methods on request");
}

// Puts the channel name the client sent into the message; a null name shows as nothing between the
// words.
[[noreturn]] void noSuchChannel(std::string_view channel) {
    throw Error("EInvalidOperation",
                "There is no channel " + std::string(channel) + " in this server");
}

// What both classes answer: the server's name and the channel methods whose
// types we can carry. There are no channels here, so nothing connects,
// registers or broadcasts; those taking a callback are not offered at all.
void addCommonMethods(std::vector<MethodDescription>& methods) {
    // These entries are appended, so they come after the class's own methods in every listing that
    // follows registration order.
    methods.push_back({"GetDSServerName", {}, ValueType::Text, [](std::vector<Value>&) {
                           return Value::text(kServerName);
                       }});
    // Only the channel name is used, for the error text. The other parameters are declared so that
    // the segments a client sends for them are bound, since bindArguments refuses segments left
    // over.
    methods.push_back(
        {"ConsumeClientChannel",
         {input("ChannelName"), input("ClientManagerId"), input("CallbackId"),
          input("ChannelNames"), input("SecurityToken"), input("ResponseData", ValueType::Json)},
         ValueType::Json,
         [](std::vector<Value>& slots) -> Value { noSuchChannel(textAt(slots, 0)); }});
    methods.push_back(
        {"ConsumeClientChannelTimeout",
         {input("ChannelName"), input("ClientManagerId"), input("CallbackId"),
          input("ChannelNames"), input("SecurityToken"), input("Timeout", ValueType::Integer),
          input("ResponseData", ValueType::Json)},
         ValueType::Json,
         [](std::vector<Value>& slots) -> Value { noSuchChannel(textAt(slots, 0)); }});
    // One lambda serves the five entries below. It never touches the slots, so it fits any
    // parameter list.
    const auto answerFalse = [](std::vector<Value>&) { return Value::boolean(false); };
    methods.push_back({"CloseClientChannel",
                       {input("ChannelId"), input("SecurityToken")},
                       ValueType::Boolean,
                       answerFalse});
    methods.push_back(
        {"RegisterClientCallbackServer",
         {input("ChannelId"), input("CallbackId"), input("ChannelNames"), input("SecurityToken")},
         ValueType::Boolean,
         answerFalse});
    methods.push_back({"UnregisterClientCallback",
                       {input("ChannelId"), input("CallbackId"), input("SecurityToken")},
                       ValueType::Boolean,
                       answerFalse});
    methods.push_back({"BroadcastToChannel",
                       {input("ChannelName"), input("Msg", ValueType::Json)},
                       ValueType::Boolean,
                       answerFalse});
    // Response is an Out parameter: bindArguments supplies only In and InOut ones, so a client
    // sends three values here, not four. The shared lambda does not write to its slot.
    methods.push_back({"NotifyCallback",
                       {input("ClientId"),
                        input("CallbackId"),
                        input("Msg", ValueType::Json),
                        {"Response", ParameterDirection::Out, ValueType::Json}},
                       ValueType::Boolean,
                       answerFalse});
}

}  // namespace

std::string_view platformName() {
#if defined(__linux__)
    constexpr std::string_view kSystem = "linux";
#elif defined(__APPLE__)
    constexpr std::string_view kSystem = "osx";
#elif defined(_WIN32)
    constexpr std::string_view kSystem = "win";
#else
    constexpr std::string_view kSystem = "unknown";
#endif
    // Built on the first call and kept until the program ends, which is what makes it sound to
    // return a view of it. The number is the pointer width in bits: 8 bytes give 64, and 4 bytes
    // on Windows give "win32".
    static const std::string name = std::string(kSystem) + std::to_string(sizeof(void*) * 8);
    return name;
}

// Example: "*ab" against "aab". The star first takes nothing and "a" matches, but "b" then meets
// the second "a"; the search goes back, lets the star take one character, and "ab" matches the
// rest.
bool matchesPattern(std::string_view pattern, std::string_view text) {
    // Greedy matching with one step back to the last "*": linear in practice,
    // never exponential, whatever a client sends.
    std::size_t p = 0;
    // p and t are the positions in pattern and text. starAt is the last star seen, npos while
    // there is none, and resumeAt is where the text after that star's run was last tried.
    std::size_t t = 0;
    std::size_t starAt = std::string_view::npos;
    std::size_t resumeAt = 0;
    // Has to be answered before the loop, which would otherwise let an empty pattern match only an
    // empty text. Leaving out a filter argument depends on this.
    if (pattern.empty()) {
        return true;
    }
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || asciiLowerCase(pattern.substr(p, 1)) ==
                                                            asciiLowerCase(text.substr(t, 1)))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // The star takes nothing at first; the position is saved so that it can take more
            // later.
            starAt = p++;
            resumeAt = t;
        } else if (starAt != std::string_view::npos) {
            // Mismatch after a star: the star takes one more character and the pattern restarts
            // just behind it. Earlier stars need no second try, because the latest one can absorb
            // whatever they would have taken.
            p = starAt + 1;
            t = ++resumeAt;
        } else {
            // With no star to widen, one mismatch settles it.
            return false;
        }
    }
    // The text is used up, so only stars, which can stand for nothing, may remain: "Get**" matches
    // "Get", while "Get?" does not.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The lambdas copy the shared pointer, not the catalog: they keep it alive and see classes added
// to it after this function has returned. The pointer is dereferenced without a test, so it must
// not be null.
ClassDescription describeDSAdmin(Catalog catalog) {
    ClassDescription description{"DSAdmin", "Session", {}};
    auto& methods = description.methods;
    methods.push_back({"GetPlatformName", {}, ValueType::Text, [](std::vector<Value>&) {
                           return Value::text(std::string(platformName()));
                       }});
    methods.push_back({"ClearResources", {}, ValueType::Boolean, [](std::vector<Value>&) {
                           // Nothing is held between calls, so there is never anything to clear.
                           return Value::boolean(true);
                       }});
    methods.push_back({"FindPackages", {}, ValueType::Table, [](std::vector<Value>&) {
                           return emptyTable({{"PackageName", ValueType::Text}});
                       }});
    methods.push_back(
        {"FindClasses",
         {input("PackageName"), input("ClassPattern")},
         ValueType::Table,
         [catalog](std::vector<Value>& slots) {
             Table table{{{"PackageName", ValueType::Text}, {"ClassName", ValueType::Text}}, {}};
             // All rows would carry the same package name, so its pattern is tested once. When it
             // fails, the client gets the columns with no rows, not an error.
             if (matchesPattern(textAt(slots, 0), kPackageName)) {
                 for (const auto& serverClass : *catalog) {
                     if (matchesPattern(textAt(slots, 1), serverClass.name)) {
                         table.rows.push_back(
                             {Value::text(kPackageName), Value::text(serverClass.name)});
                     }
                 }
             }
             return Value::table(std::move(table));
         }});
    methods.push_back({"FindMethods",
                       {input("PackageName"), input("ClassPattern"), input("MethodPattern")},
                       ValueType::Table,
                       [catalog](std::vector<Value>& slots) {
                           Table table{{{"PackageName", ValueType::Text},
                                        {"ClassName", ValueType::Text},
                                        {"MethodName", ValueType::Text}},
                                       {}};
                           if (matchesPattern(textAt(slots, 0), kPackageName)) {
                               // The patterns are temporary strings passed as views. They live
                               // until this whole call ends, and forEachMethod keeps nothing after
                               // returning, so the views stay valid throughout.
                               forEachMethod(
                                   *catalog, textAt(slots, 1), textAt(slots, 2),
                                   [&](const auto& serverClass, const auto& method) {
                                       table.rows.push_back({Value::text(kPackageName),
                                                             Value::text(serverClass.name),
                                                             Value::text(method.name)});
                                   });
                           }
                           return Value::table(std::move(table));
                       }});
    for (const char* name :
         {"CreateServerClasses", "DropServerClasses", "CreateServerMethods", "DropServerMethods"}) {
        // The suffix picks the parameter's name: "DropServerClasses" takes a ClassReader,
        // "DropServerMethods" a MethodReader. All four have no result type and end in
        // refuseChange, so they appear in listings but cannot alter the catalog.
        const bool classes = std::string_view(name).ends_with("Classes");
        methods.push_back({name,
                           {input(classes ? "ClassReader" : "MethodReader", ValueType::Table)},
                           std::nullopt,
                           [](std::vector<Value>&) -> Value { refuseChange(); }});
    }
    methods.push_back(
        {"GetServerClasses", {}, ValueType::Table, [catalog](std::vector<Value>&) {
             // Takes no filter: every class in the catalog gives one row, in catalog order.
             Table table{{{"ClassName", ValueType::Text}, {"LifeCycle", ValueType::Text}}, {}};
             for (const auto& serverClass : *catalog) {
                 table.rows.push_back(
                     {Value::text(serverClass.name), Value::text(serverClass.lifeCycle)});
             }
             return Value::table(std::move(table));
         }});
    methods.push_back({"ListClasses", {}, ValueType::Json, [catalog](std::vector<Value>&) {
                           nlohmann::json names = nlohmann::json::array();
                           for (const auto& serverClass : *catalog) {
                               names.push_back(serverClass.name);
                           }
                           return Value::json(std::move(names));
                       }});
    methods.push_back({"DescribeClass",
                       {input("ClassName")},
                       ValueType::Json,
                       [catalog](std::vector<Value>& slots) {
                           // An unknown class leaves through the exception in classNamed, before
                           // any JSON is built.
                           const auto& serverClass = classNamed(*catalog, textAt(slots, 0));
                           nlohmann::json names = nlohmann::json::array();
                           for (const auto& method : serverClass.methods) {
                               names.push_back(method.name);
                           }
                           nlohmann::json described = nlohmann::json::object();
                           described["name"] = serverClass.name;
                           described["lifeCycle"] = serverClass.lifeCycle;
                           described["methods"] = std::move(names);
                           return Value::json(std::move(described));
                       }});
    methods.push_back({"ListMethods",
                       {input("ClassName")},
                       ValueType::Json,
                       [catalog](std::vector<Value>& slots) {
                           nlohmann::json names = nlohmann::json::array();
                           // The temporary name may be gone once the loop runs, but classNamed
                           // returns a reference into the catalog, not into that string, and the
                           // captured pointer keeps the catalog alive.
                           for (const auto& method :
                                classNamed(*catalog, textAt(slots, 0)).methods) {
                               names.push_back(method.name);
                           }
                           return Value::json(std::move(names));
                       }});
    methods.push_back(
        {"DescribeMethod",
         {input("ServerMethodName")},
         ValueType::Json,
         [catalog](std::vector<Value>& slots) {
             const std::string fullName = textAt(slots, 0);
             // Splits at the first dot: "DSAdmin.FindClasses" has it at 7, giving "DSAdmin" and,
             // from 8 on, "FindClasses". Any further dot stays in the method name.
             const auto dot = fullName.find('.');
             if (dot != std::string::npos) {
                 // When the class itself is unknown, the client gets the error about the class,
                 // not the one about the method below.
                 const auto& serverClass = classNamed(*catalog, fullName.substr(0, dot));
                 for (const auto& method : serverClass.methods) {
                     if (equalsIgnoringCase(method.name, fullName.substr(dot + 1))) {
                         return Value::json(methodJson(serverClass, method));
                     }
                 }
             }
             // Reached when the name has no dot or when the class exists but has no such method.
             throw Error("EInvalidRequest", "Server method " + fullName + " was not found");
         }});
    methods.push_back({"GetServerMethods", {}, ValueType::Table, [catalog](std::vector<Value>&) {
                           return serverMethodsTable(*catalog);
                       }});
    methods.push_back(
        {"GetServerMethodParameters", {}, ValueType::Table, [catalog](std::vector<Value>&) {
             // Same rows as GetProcedureParameters gives for an empty pattern, under another first
             // heading.
             return parametersTable(*catalog, "", "MethodAlias");
         }});
    // GetConnection hands out a database connection, which no client can be
    // sent; with no database either, its properties are an empty table.
    methods.push_back(
        {"GetDatabaseConnectionProperties", {}, ValueType::Table, [](std::vector<Value>&) {
             return emptyTable({{"Name", ValueType::Text}, {"Value", ValueType::Text}});
         }});
    // Must come before the loop below, which gives its access level to whatever is in the list by
    // then, the channel methods included.
    addCommonMethods(methods);
    // The built-in administration: open like the reads unless the station
    // asks reads for a credential, and then for administradores only.
    for (auto& method : methods) {
        method.access = MethodAccess::Administration;
    }
    return description;
}

// Sets no access on its methods, unlike describeDSAdmin, so they keep the default of
// MethodDescription, as do the channel methods added here. The catalog pointer is shared in the
// same way and must not be null.
ClassDescription describeDSMetadata(Catalog catalog) {
    ClassDescription description{"DSMetadata", "Session", {}};
    auto& methods = description.methods;
    methods.push_back(
        {"GetProcedures",
         {input("ProcedureNamePattern"), input("ProcedureType")},
         ValueType::Table,
         [catalog](std::vector<Value>& slots) {
             // "Rol": what a caller must hold, "ninguno" when anyone may call.
             Table table{{{"ProcedureName", ValueType::Text},
                          {"ProcedureType", ValueType::Text},
                          {"Rol", ValueType::Text}},
                         {}};
             // The type is the same for all rows, so one test decides between filtering by name
             // and answering with no rows.
             if (matchesPattern(textAt(slots, 1), kProcedureType)) {
                 forEachMethod(*catalog, "", "", [&](const auto& c, const auto& m) {
                     const std::string fullName = c.name + "." + m.name;
                     // Matched against the full name, so a pattern for the method alone needs a
                     // star in front: "*.FindClasses", not "FindClasses".
                     if (matchesPattern(textAt(slots, 0), fullName)) {
                         table.rows.push_back(
                             {Value::text(fullName), Value::text(kProcedureType),
                              Value::text(m.role ? std::string(roleName(*m.role)) : "ninguno")});
                     }
                 });
             }
             return Value::table(std::move(table));
         }});
    methods.push_back({"GetProcedureParameters",
                       {input("ProcedureNamePattern")},
                       ValueType::Table,
                       [catalog](std::vector<Value>& slots) {
                           // Shares its rows with DSAdmin's GetServerMethodParameters, narrowed
                           // here by the client's pattern.
                           return parametersTable(*catalog, textAt(slots, 0), "ProcedureName");
                       }});
    methods.push_back({"GetDatabase", {}, ValueType::Table, [](std::vector<Value>&) {
                           return emptyTable({{"Name", ValueType::Text}});
                       }});
    addCommonMethods(methods);
    return description;
}

}  // namespace velmora
