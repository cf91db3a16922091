/*
 * Serves the application from a temporary folder over HTTPS and lets a Node script load the
 * JavaScript proxy from it and call methods through that proxy. The script gathers what it saw in
 * one JSON object on its standard output, and the test compares this with fixed values and with
 * the registries it holds itself. The server runs inside the test process, so the sessions the
 * calls created can be counted afterwards. Without node on the PATH the test is skipped.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "service/ServerMethodsUnit1.h"
#include "service/builtin_classes.h"
#include "service/rest_dispatcher.h"
#include "service/session_registry.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/test_methods.h"
#include "tests/web/tls_test_client.h"
#include "web/WebModuleUnit1.h"
#include "web/https_listener.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::writeFile;

// Returns the first match in PATH order. An unset PATH counts as empty, and empty entries, which a
// shell would take as the current folder, are passed over.
std::optional<fs::path> findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const fs::path candidate = fs::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Fetches the proxy from the server, loads it after our executor script and
// calls through it; prints what it saw as one JSON object.
constexpr const char* kClientScript = R"(
const vm = require("vm");
const fs = require("fs");
const net = require("net");
const [base, executorFile] = process.argv.slice(2);
(async () => {
    const proxy = await fetch(base + "/js/serverfunctions.js");
    vm.runInThisContext(fs.readFileSync(executorFile, "utf8"));
    vm.runInThisContext(await proxy.text());
    const url = new URL(base);
    const where = {protocol: "https", host: url.hostname, port: url.port};
    const methods = new TTestMethods(where);
    // The first two calls go out together, before the page has a session:
    // the second waits for the session the first is given.
    const [echo, counter] = await Promise.all([methods.Echo("a/b \u00f1"),
                                               methods.updateCounter(41)]);
    const admin = new DSAdmin(where);
    const seen = {
        proxyType: proxy.headers.get("content-type"),
        classList: JSProxyClassList,
        echoURL: methods.Echo_URL("a/b c"),
        counterURL: methods.updateCounter_URL(5),
        storeURL: typeof methods.Store_URL,
        hidden: typeof methods.AS_Hidden,
        metadata: typeof DSMetadata,
        echo: echo,
        counter: counter,
        store: await methods.Store({k: [1, "x"]}),
        split: await methods.Split("hola"),
        platform: await admin.GetPlatformName(),
        platformURL: admin.GetPlatformName_URL(),
        classes: await admin.ListClasses(),
        described: await admin.DescribeMethod("TServerMethods1.DamePeso"),
    };
    // What the start page shows, through the same proxy.
    const weights = new TServerMethods1(where);
    seen.weight = {peso: await weights.DamePeso(), pesoTexto: await weights.DamePesoS(),
                   unidad: await weights.DameUnidad()};
    seen.session = ServerFunctionExecutor.sessionId();
    // The pages' own scripts need a whole browser (the browser tests run
    // them); here they must at least parse.
    seen.pageScripts = {};
    for (const path of ["/", "/ServerFunctionInvoker"]) {
        const page = await (await fetch(base + path)).text();
        seen.pageScripts[path] = 0;
        for (const script of page.matchAll(/<script>([\s\S]*?)<\/script>/g)) {
            new vm.Script(script[1]);
            seen.pageScripts[path]++;
        }
    }
    methods.executor.onAnswer = (answer) => { seen.failureAnswer = answer; };
    try {
        await methods.executor.executeMethod("GET", "Nope", [], null, ["result"]);
        seen.failure = "resolved";
    } catch (error) {
        seen.failure = {message: error.message, status: error.status};
    }
    // A server that takes the connection and never answers: with a time
    // limit the call gives up instead of waiting for ever.
    const silent = net.createServer(() => {});
    await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
    const stuck = new TTestMethods({protocol: "http", host: "127.0.0.1",
                                    port: silent.address().port, timeout: 300});
    try {
        await stuck.Echo("x");
        seen.stuck = "resolved";
    } catch (error) {
        seen.stuck = {timeout: error.timeout === true, message: error.message};
    }
    silent.close();
    console.log(JSON.stringify(seen));
    process.exit(0);
})().catch((error) => {
    console.error(error.stack);
    process.exit(1);
});
)";

TEST(ClientProxy, RunsInNodeAgainstTheServerAndKeepsOneSession) {
    const auto node = findOnPath("node");
    if (!node) {
        GTEST_SKIP() << "node is not installed";
    }
    TempDir home;
    const fs::path app = home / "app";
    fs::create_directories(app);
    for (const char* folder : {"js", "templates"}) {
        // Without options, fs::copy takes the files directly inside the folder but does not
        // descend into subfolders.
        fs::copy(fs::path(VELMORA_SOURCE_DIR) / folder, app / folder);
    }
    writeFile(app / "velmora-bascula", "program");
    test_support::writeCertificateAndKey(app / kCertificateFileName, app / kPrivateKeyFileName);
    writeFile(home / "client.js", kClientScript);

    // The script is expected to see a weight of 12.5 - 2 = 10.5, the reading less the tare.
    WeightReading reading;
    reading.setPeso("12.5");
    reading.setUnidades("kg");
    reading.setTara("2");
    ServerMethodRegistry methods = test_support::testMethodRegistry();
    methods.add(describeTServerMethods1(reading));
    // The test registry already holds a stand-in DSMetadata.
    methods.add(describeDSAdmin(methods.signatures()));
    SessionRegistry sessions{steadyMilliseconds, SessionRegistry::Scheduling::Manual};
    const RestDispatcher rest{methods, sessions};
    const WebModuleSettings settings{app, app / "velmora-bascula", rest, methods};
    WebRequestHandler handler;
    // The lambda holds settings by reference, so settings must outlive the handler; being declared
    // earlier, it is destroyed later.
    handler.setWebModuleClass([&] { return std::make_unique<TWebModule1>(settings); });
    HttpsListener listener(app, handler);
    const auto port = test_support::freePort();
    listener.StartServer(std::to_string(port));
    const std::string base = "https://127.0.0.1:" + std::to_string(port);

    // The test's certificate is self-signed.
    test_support::ChildProcess client(
        *node,
        {(home / "client.js").string(), base, (app / "js" / "ServerFunctionExecutor.js").string()},
        {.environment = {"NODE_TLS_REJECT_UNAUTHORIZED=0", "NODE_NO_WARNINGS=1"}});
    // This thread only waits here while the listener answers on others. An exit status other than
    // 0, or none after 60 seconds, ends the test before the output is parsed, as parse throws on
    // empty or broken JSON.
    ASSERT_EQ(client.waitFor(std::chrono::seconds(60)), std::optional<int>(0))
        << client.standardError();
    const auto seen = nlohmann::json::parse(client.standardOutput());

    EXPECT_EQ(seen["proxyType"], "text/javascript; charset=utf-8");
    // DSAdmin is listed with every method it has; DSMetadata never is.
    nlohmann::json adminMethods = nlohmann::json::array();
    for (const auto& method : methods.findClass("DSAdmin")->methods) {
        adminMethods.push_back(method.name);
    }
    // The expected names come from the same registry the server uses, so a class that had lost its
    // methods would still match; this lower bound catches that.
    EXPECT_GT(adminMethods.size(), 20u);
    auto classList = nlohmann::json::parse(R"({
        "TTestMethods": ["Echo", "updateCounter", "Store", "Split"],
        "TServerMethods1": ["DamePeso", "DamePesoS", "DameUnidad"]})");
    classList["DSAdmin"] = adminMethods;
    // Objects compare by key, so the order of the classes does not count here, but the order of
    // the methods within each array does.
    EXPECT_EQ(seen["classList"], classList);
    EXPECT_EQ(seen["platform"], std::string(platformName()));
    EXPECT_EQ(seen["platformURL"], base + "/datasnap/rest/DSAdmin/GetPlatformName");
    // Here the order counts: the classes appear as they were registered, those of the test
    // registry first. DSMetadata is in this list although the proxy leaves it out.
    EXPECT_EQ(
        seen["classes"],
        nlohmann::json::parse(R"(["TTestMethods", "DSMetadata", "TServerMethods1", "DSAdmin"])"));
    EXPECT_EQ(seen["described"]["resultType"], "Double");
    // The slash inside the argument is sent as %2F, so that it does not split the argument in two,
    // and the blank as %20.
    EXPECT_EQ(seen["echoURL"], base + "/datasnap/rest/TTestMethods/Echo/a%2Fb%20c");
    // The proxy's method is updateCounter, but the address names it Counter, without the prefix.
    EXPECT_EQ(seen["counterURL"], base + "/datasnap/rest/TTestMethods/Counter/5");
    // typeof gives "undefined" for a name that does not exist: Store can be called but has no
    // address function, while AS_Hidden and DSMetadata are not offered at all.
    EXPECT_EQ(seen["storeURL"], "undefined");
    EXPECT_EQ(seen["hidden"], "undefined");
    EXPECT_EQ(seen["metadata"], "undefined");
    // The two bytes are the UTF-8 form of U+00F1, which the script writes as an escape. The slash
    // and the non-ASCII letter must both survive the way there and back.
    EXPECT_EQ(seen["echo"], "a/b \xC3\xB1");
    EXPECT_EQ(seen["counter"], 42);
    // The result is a string that holds JSON, not an object, so it is compared character by
    // character.
    EXPECT_EQ(seen["store"], R"({"k":[1,"x"]})");
    EXPECT_EQ(seen["split"], nlohmann::json::parse(R"({"Head":"h","result":"ola"})"));
    EXPECT_EQ(seen["weight"], nlohmann::json::parse(R"({
        "peso": 10.5, "pesoTexto": "10.5", "unidad": "kg"})"));
    // Counts the inline scripts that parsed, one on each page. The script's pattern matches only
    // script tags without attributes; one that does not parse throws, and the client then exits
    // with 1.
    EXPECT_EQ(seen["pageScripts"], nlohmann::json::parse(R"({
        "/": 1, "/ServerFunctionInvoker": 1})"));
    EXPECT_EQ(seen["failure"], nlohmann::json::parse(R"({
        "message": "TTestMethods.Nope method not found in the server method list",
        "status": 500})"));
    // The answer as handed to onAnswer, which the script sets just before the failing call. The
    // message of the error checked above is the "error" text of this body.
    EXPECT_EQ(seen["failureAnswer"]["status"], 500);
    EXPECT_EQ(seen["failureAnswer"]["text"],
              R"({"error":"TTestMethods.Nope method not found in the server method list"})");
    // This call goes to a server the script opens itself, which accepts the connection and stays
    // silent; the 300 in the message is the limit given to that one proxy object.
    EXPECT_EQ(seen["stuck"], nlohmann::json::parse(R"({
        "timeout": true, "message": "No answer from the server within 300 ms"})"));
    // Every call, the two first ones sent together included, presented the
    // session the first one was given.
    EXPECT_EQ(sessions.size(), 1u);
    // Checked first because get<std::string>() throws on any other type. The identifier the client
    // reports must then be one the registry knows.
    ASSERT_TRUE(seen["session"].is_string()) << seen.dump();
    EXPECT_NE(sessions.find(seen["session"].get<std::string>()), nullptr);
    listener.setActive(false);
}

}  // namespace
}  // namespace velmora
