/*
 * Sends hand-built requests to the web module and checks the status, headers and body that come
 * back for pages, static files, the generated JavaScript proxy and the REST paths. The base
 * fixture lays out an installation folder inside a temporary one, with files beside it that must
 * stay out of reach, and owns the registries the module is built on. Requests normally go through
 * ask(), which checks what should hold for any answer; a test dispatches directly when it needs
 * its own module or fields that ask() does not set. Files and their modification times are changed
 * between requests, because the answers depend on the state of the disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/rest_dispatcher.h"
#include "service/session_registry.h"
#include "tests/support/temp_dir.h"
#include "tests/web/test_methods.h"
#include "web/WebModuleUnit1.h"
#include "web/proxy_generator.h"
#include "web/request_fields.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// The UTF-8 byte order mark. It is three bytes long, which is why tests compare a served body with
// substr(3) of the file on disk.
constexpr const char* kBom = "\xEF\xBB\xBF";
// The default client is not a loopback address, so a test gets the view of a local client only by
// naming one.
constexpr const char* kRemote = "192.168.1.20";

// The start page template uses every tag, one of them in capitals, one
// unknown tag with parameters, a "<" that starts no tag and a tag that is
// never closed.
constexpr const char* kStartTemplate =
    "start host=<#HOST> port=<#port> url=[<#urlpath>] js=<#serverfunctionsjs> "
    "class=<#classname> login=<#loginrequired> link=[<#serverfunctioninvoker>] "
    "unknown=[<#nosuchtag a=\"1\">] a < b time=[<#servertime>] <#unclosed";

// File times count on a clock of their own, so the system time has to be converted before it can
// be set on a file.
void setModificationTime(const fs::path& file, std::chrono::system_clock::time_point when) {
    fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
}

// Builds a moment from calendar fields in UTC, independent of the machine's time zone. For
// example, utc(2020, 1, 2, 3, 4, 5, 500) is half a second after 03:04:05 on 2 January 2020.
std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute,
                                          int second, int millisecond = 0) {
    using namespace std::chrono;
    // The parameter named year hides the chrono type, hence the full qualification. Starting with
    // a year object also makes the slashes build a date instead of dividing integers.
    return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
           seconds{second} + milliseconds{millisecond};
}

// The body an answer sends: its text, or the part of the file it sends
// from.
std::string bodyOf(const WebResponse& response) {
    if (!response.file) {
        return response.body;
    }
    // The offset must not exceed the file size, or the unsigned subtraction wraps round. With a
    // file of 9 bytes and an offset of 3, the buffer holds 6.
    std::string content(response.file->size() - response.fileOffset, '\0');
    // Shrinks the buffer to the count actually read, so a short read leaves no trailing zero bytes
    // in the comparison.
    content.resize(response.file->readAt(response.fileOffset, content.data(), content.size()));
    return content;
}

// Keeps the response together with what dispatch returned. The tests rely on header() giving an
// empty string for a header that was not set.
struct Answer {
    bool handled = false;
    WebResponse response;

    std::string header(std::string_view name) const { return response.customHeaders.value(name); }
    std::string body() const { return bodyOf(response); }
};

// Googletest builds a new fixture object for each test, so folders, sessions and the module start
// afresh and no test sees the files another one changed.
class WebModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(app / "templates");
        fs::create_directories(app / "js");
        fs::create_directories(app / "other");
        writeFile(app / "templates" / "reversestring.html", kStartTemplate);
        writeFile(app / "templates" / "serverfunctioninvoker.html", "invoker of <#classname>");
        // The content does not matter to these tests; the proxy tests work with this file's
        // modification time.
        writeFile(executable, "program");
        // Outside the installation folder: no request may ever read it.
        writeFile(home / "secret.css", "secret");
        // Bears the proxy's name on purpose: a later test reads it back to prove that a request
        // through a linked folder did not overwrite it.
        writeFile(home / "serverfunctions.js", "outside");
        // Built last, once the folders and templates it is pointed at exist.
        module = std::make_unique<TWebModule1>(WebModuleSettings{app, executable, rest, methods});
    }

    // Fills in a request as a server would, dispatches it to the fixture's module and returns the
    // answer. Only the method and the target are required; the client defaults to the remote one.
    Answer ask(const std::string& method, const std::string& target,
               const std::string& remote = kRemote,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               const std::string& body = {}) {
        WebRequest request;
        request.method = method;
        request.rawTarget = target;
        // The path and query come from splitTarget, while rawTarget keeps the target exactly as
        // given. Both forms are needed, since the REST layer works on the raw one.
        const auto parts = splitTarget(target);
        request.path = parts.path;
        request.query = parts.query;
        request.protocolVersion = "HTTP/1.1";
        // Read from the fixture at each call, so a test can change the host before asking.
        request.host = host;
        request.serverPort = 58080;
        request.remoteAddress = remote;
        for (const auto& [name, value] : headers) {
            request.headers.add(name, value);
        }
        request.body = body;
        Answer answer;
        answer.handled = module->dispatch(request, answer.response);
        // These are EXPECT checks because the ASSERT macros return without a value and cannot be
        // used in a function that returns one. The method and target in the message tell which
        // request of a table failed.
        EXPECT_TRUE(answer.handled) << method << " " << target;
        EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*") << method << " " << target;
        return answer;
    }

    Answer get(const std::string& target, const std::string& remote = kRemote) {
        return ask("GET", target, remote);
    }

    std::string startPage(const std::string& remote) {
        const auto answer = get("/", remote);
        EXPECT_EQ(answer.response.statusCode, 200);
        return answer.body();
    }

    std::string host = "balanza.local";
    // The order of these members matters. The paths are initialised from home, the dispatcher from
    // the two registries, and the module, declared last, is destroyed before the objects it was
    // given.
    TempDir home;
    fs::path app = home / "app";
    fs::path executable = app / "velmora-bascula";
    ServerMethodRegistry methods = test_support::testMethodRegistry();
    // Kept as a member so that a test can look up the session which a REST request created.
    SessionRegistry sessions{steadyMilliseconds, SessionRegistry::Scheduling::Manual};
    RestDispatcher rest{methods, sessions};
    std::unique_ptr<TWebModule1> module;
};

TEST_F(WebModuleTest, RoutesPagesActionsAndRedirects) {
    struct Case {
        std::string method;
        std::string target;
        std::string remote;
        int status;
        std::string bodyStart;  // "" with status 302: no body expected
    };
    // Page names match in any letter case, but a trailing slash makes a name unknown and leads to
    // a redirect. The invoker page depends on how the client address is written: "::1" and its
    // long form are accepted, while "0:0:0:0:0:0:0:01", the same address spelt differently, is
    // redirected like a remote client.
    const std::vector<Case> cases = {
        {"GET", "/", kRemote, 200, "start "},
        {"GET", "/ReverseString", kRemote, 200, "start "},
        {"GET", "/rEVERSEsTRING", kRemote, 200, "start "},
        {"POST", "/ReverseString", kRemote, 200, "start "},
        {"GET", "/ServerFunctionInvoker", "127.0.0.1", 200, "invoker of TServerMethods1"},
        {"GET", "/serverfunctioninvoker", "0:0:0:0:0:0:0:1", 200, "invoker of TServerMethods1"},
        {"GET", "/ServerFunctionInvoker", "::1", 200, "invoker of TServerMethods1"},
        {"GET", "/ServerFunctionInvoker", kRemote, 302, ""},
        {"GET", "/ServerFunctionInvoker", "127.0.0.2", 302, ""},
        {"GET", "/ServerFunctionInvoker", "0:0:0:0:0:0:0:01", 302, ""},
        {"GET", "/ReverseString/", kRemote, 302, ""},
        {"GET", "/unknown", kRemote, 302, ""},
        {"GET", "/unknown.txt", kRemote, 302, ""},
        {"DELETE", "/", kRemote, 200, "start "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " from " + c.remote);
        const auto answer = ask(c.method, c.target, c.remote);
        EXPECT_EQ(answer.response.statusCode, c.status);
        if (c.status == 302) {
            EXPECT_EQ(answer.response.reason, "Moved Temporarily");
            EXPECT_EQ(answer.header("Location"), "/");
            EXPECT_EQ(answer.body(), "");
        } else {
            // Comparing only the beginning is enough to tell the two pages apart and avoids the
            // server time, which changes from one request to the next.
            EXPECT_TRUE(answer.body().starts_with(c.bodyStart)) << answer.body();
            EXPECT_EQ(answer.header("Location"), "");
        }
    }
}

TEST_F(WebModuleTest, InvokerPermissionIsDecidedAnewForEveryRequest) {
    // One instance serves a local client, then a remote one, then the local
    // one again: the remote client must not inherit the local permission.
    EXPECT_EQ(get("/ServerFunctionInvoker", "127.0.0.1").response.statusCode, 200);
    EXPECT_EQ(get("/ServerFunctionInvoker", kRemote).response.statusCode, 302);
    EXPECT_EQ(get("/ServerFunctionInvoker", "::1").response.statusCode, 200);
}

TEST_F(WebModuleTest, StartPageReplacesEveryTag) {
    const std::string link =
        "<div><a href=\"/ServerFunctionInvoker\" target=\"_blank\">Server Functions</a></div>";
    // The expected page is cut into pieces around its two variable parts, the link and the time.
    // The empty brackets after url and unknown show that a tag without a value vanishes,
    // parameters included.
    const std::string prefix =
        "start host=balanza.local port=58080 url=[] js=/js/serverfunctions.js "
        "class=TServerMethods1 login=false link=[";
    const std::string middle = "] unknown=[] a < b time=[";
    // A tag that is never closed is not replaced but copied to the page as it stands.
    const std::string suffix = "] <#unclosed";
    // Holding the address as a std::string makes the comparison with kRemote below compare text
    // and not pointers. Only the local client is shown the link.
    for (const std::string remote : {"127.0.0.1", kRemote}) {
        SCOPED_TRACE(remote);
        const std::string page = startPage(remote);
        const std::string expectedLink = remote == kRemote ? "" : link;
        ASSERT_TRUE(page.starts_with(prefix + expectedLink + middle)) << page;
        ASSERT_TRUE(page.ends_with(suffix)) << page;
    }
}

TEST_F(WebModuleTest, AHostHeaderNeverBecomesMarkup) {
    // Contains all five characters that need escaping in HTML text and attributes.
    host = "<img src=x onerror=alert(1)>\"'&";
    const std::string page = startPage(kRemote);
    // Looking for the text up to "port=" proves that the whole host was escaped and that nothing
    // of it was dropped.
    EXPECT_NE(page.find("host=&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp; port="),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("<img"), std::string::npos) << page;
}

TEST_F(WebModuleTest, ServerTimeFollowsTheLocaleDateAndTimeFormats) {
    // The C locale writes month/day/year, the Spanish one day/month/year.
    struct Case {
        const char* locale;
        const char* dateFormat;
    };
    // Copied into a string because a later setlocale call may overwrite the text behind the
    // returned pointer.
    const std::string before = std::setlocale(LC_TIME, nullptr);
    for (const Case c : {Case{"C", "%m/%d/%y"}, Case{"es_ES.utf8", "%d/%m/%y"}}) {
        // A missing locale fails the test but moves on to the next case, so the line that restores
        // the old locale is still reached.
        if (std::setlocale(LC_TIME, c.locale) == nullptr) {
            ADD_FAILURE() << "locale " << c.locale << " is not installed";
            continue;
        }
        const std::string page = startPage(kRemote);
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char date[32];
        std::strftime(date, sizeof date, c.dateFormat, &local);
        // The date must match exactly, while the time is checked only for its shape, because
        // seconds may pass between the answer and this clock reading. The date holds just digits
        // and slashes, so it needs no escaping in the pattern.
        const std::regex shape(std::string("time=\\[") + date + " \\d\\d:\\d\\d:\\d\\d\\]");
        EXPECT_TRUE(std::regex_search(page, shape)) << c.locale << ": " << page;
    }
    // The locale belongs to the whole process; left changed, it would affect the tests that run
    // afterwards.
    std::setlocale(LC_TIME, before.c_str());
}

TEST_F(WebModuleTest, TemplateIsReadAnewAndDecodedByItsMark) {
    const auto templateFile = app / "templates" / "reversestring.html";
    struct Case {
        std::string bytes;
        std::string page;
    };
    // Without a mark, each byte is taken as a Latin-1 character, so F1 becomes the two bytes C3
    // B1. With a mark, the text is taken as UTF-8 and the mark itself is not sent.
    const std::vector<Case> cases = {
        {"first <#classname>", "first TServerMethods1"},
        {"Latin-1 \xF1 \xE1", "Latin-1 \xC3\xB1 \xC3\xA1"},
        {std::string(kBom) + "UTF-8 \xC3\xB1", "UTF-8 \xC3\xB1"},
    };
    for (const auto& c : cases) {
        writeFile(templateFile, c.bytes);
        // The same module instance answers all the cases, so a template kept in memory from an
        // earlier request would fail here.
        EXPECT_EQ(get("/").body(), c.page);
    }
}

TEST_F(WebModuleTest, MissingTemplateGivesTheInternalErrorPage) {
    const auto templateFile = app / "templates" / "reversestring.html";
    // The template disappears after the module was built, so the error arises while the request is
    // being answered.
    fs::remove(templateFile);
    const auto answer = get("/ReverseString");
    EXPECT_EQ(answer.response.statusCode, 500);
    // The page names both the file that could not be opened and the path as the client wrote it,
    // capitals included.
    EXPECT_EQ(answer.body(),
              "<html><body><h1>Internal Application Error</h1>\r\n"
              "<p>Cannot open file \"" +
                  templateFile.string() +
                  "\". No such file or directory\r\n"
                  "<p><hr width=\"100%\"><i>/ReverseString</i></body></html>");
}

TEST_F(WebModuleTest, InternalErrorPageEscapesTheMessageAndThePath) {
    // A proxy due in a folder that does not exist fails; the folder's name,
    // chosen by the client, is in both the message and the path.
    const auto answer = get("/%3Cb%3Ex&y/serverfunctions.js");
    EXPECT_EQ(answer.response.statusCode, 500);
    const std::string& page = answer.body();
    // "%3Cb%3Ex&y" decodes to "<b>x&y". The ampersand belongs to the path, since no question mark
    // comes before it, so both the tag and the ampersand must come out escaped.
    EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>Cannot create file \"" + (app / "&lt;b&gt;x&amp;y").string() +
                        "/serverfunctions.js\". No such file or directory\r\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<i>/&lt;b&gt;x&amp;y/serverfunctions.js</i>"), std::string::npos) << page;
}

// Adds files of several types, links that stay inside the folder or lead out of it, and one file
// with a fixed modification time for the date tests.
class StaticFilesTest : public WebModuleTest {
  protected:
    void SetUp() override {
        // Must run first: it creates the folders written to below and the secret file that a link
        // points at.
        WebModuleTest::SetUp();
        writeFile(app / "site.css", "body{}");
        writeFile(app / "IMAGE.PNG", "png");
        writeFile(app / "js" / "marked.js", std::string(kBom) + "var a;");
        writeFile(app / "page.html", "<p>plain</p>");
        writeFile(app / "old.htm", "<p>old</p>");
        writeFile(app / "photo.jpg", "jpg");
        writeFile(app / "photo.jpeg", "jpeg");
        writeFile(app / "photo.jpe", "jpe");
        writeFile(app / "logo.gif", "gif");
        // This link stays inside the installation folder and is served. The next two lead out of
        // it, one as a file and one as a whole directory, and must give 404.
        fs::create_symlink(app / "site.css", app / "alias.css");
        fs::create_symlink(home / "secret.css", app / "outside.css");
        fs::create_directory_symlink(home.path(), app / "linked");
        // Set after the file is written, as writing would replace the time. The half second lets
        // the tests show how fractions are treated.
        setModificationTime(app / "site.css", utc(2020, 1, 2, 3, 4, 5, 500));
    }
};

TEST_F(StaticFilesTest, ServesFilesWithTheirTypes) {
    struct Case {
        std::string target;
        std::string type;
        std::string body;
    };
    // An empty type stands for an expected 404. The type is chosen by the extension in any letter
    // case, as IMAGE.PNG shows, and dot segments and doubled slashes are resolved before the file
    // is looked up.
    const std::vector<Case> cases = {
        {"/site.css", "text/css", "body{}"},
        {"/SITE.CSS", "", ""},  // no such file: the name's case matters on disk
        {"/IMAGE.PNG", "image/x-png", "png"},
        {"/js/marked.js", "text/javascript; charset=utf-8", "var a;"},
        {"/page.html", "text/html", "<p>plain</p>"},
        {"/old.htm", "text/html", "<p>old</p>"},
        {"/photo.jpg", "image/jpeg", "jpg"},
        {"/photo.jpeg", "image/jpeg", "jpeg"},
        {"/photo.jpe", "image/jpeg", "jpe"},
        {"/logo.gif", "image/gif", "gif"},
        {"/alias.css", "text/css", "body{}"},
        {"/js/../site.css", "text/css", "body{}"},
        {"//./site.css", "text/css", "body{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto answer = get(c.target);
        EXPECT_EQ(answer.response.statusCode, c.type.empty() ? 404 : 200);
        EXPECT_EQ(answer.response.contentType, c.type);
        EXPECT_EQ(answer.body(), c.body);
    }
    // The header carries whole seconds, so the file time of 03:04:05.5 is cut to 03:04:05.
    EXPECT_EQ(get("/site.css").header("Last-Modified"), "Thu, 02 Jan 2020 03:04:05 GMT");
}

TEST_F(StaticFilesTest, HeadSendsTheLengthOnly) {
    const auto answer = ask("HEAD", "/js/marked.js");
    EXPECT_EQ(answer.response.statusCode, 200);
    EXPECT_EQ(answer.response.contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(answer.body(), "");
    // The file has 9 bytes, 3 of them the mark. The announced length is 6, the same as the body a
    // GET would send.
    EXPECT_EQ(answer.response.contentLength, std::optional<std::size_t>(6));
}

TEST_F(StaticFilesTest, IfModifiedSinceWithinOneSecondAnswers304) {
    // The file was modified at 03:04:05.5.
    const std::vector<std::pair<std::string, int>> cases = {
        {"Thu, 02 Jan 2020 03:04:05 GMT", 304},    {"Thu, 02 Jan 2020 03:04:06 GMT", 304},
        {"Thursday, 02-Jan-20 03:04:05 GMT", 304}, {"Thu Jan  2 03:04:05 2020", 304},
        {"Thu, 02 Jan 2020 03:04:04 GMT", 200},    {"Thu, 02 Jan 2020 03:04:07 GMT", 200},
        {"Fri, 03 Jan 2020 03:04:05 GMT", 200},    {"not a date", 200},
    };
    for (const auto& [since, status] : cases) {
        SCOPED_TRACE(since);
        const auto answer = ask("GET", "/site.css", kRemote, {{"If-Modified-Since", since}});
        EXPECT_EQ(answer.response.statusCode, status);
        // The type is set on a 304 as well, although no body follows.
        EXPECT_EQ(answer.response.contentType, "text/css");
        EXPECT_EQ(answer.body(), status == 304 ? "" : "body{}");
    }
}

// Dates a client may send that no clock of ours can represent in
// nanoseconds: they are no match, and nothing overflows on the way (the
// sanitizer build aborted on the first of them).
TEST_F(StaticFilesTest, IfModifiedSinceFarOutsideOurRangeIsNoMatch) {
    // A signed 64-bit count of nanoseconds from 1970 reaches roughly from the year 1677 to 2262,
    // so these dates lie beyond it on both sides.
    for (const char* since : {"Fri, 01 Jan 2300 00:00:00 GMT", "Mon, 01 Jan 999999999 00:00:00 GMT",
                              "Thu Jan  2 03:04:05 123456789", "Sat, 01 Jan 1000 00:00:00 GMT"}) {
        SCOPED_TRACE(since);
        const auto answer = ask("GET", "/site.css", kRemote, {{"If-Modified-Since", since}});
        EXPECT_EQ(answer.response.statusCode, 200);
        EXPECT_EQ(answer.body(), "body{}");
    }
}

TEST_F(StaticFilesTest, NothingOutsideTheInstallationFolderIsReached) {
    // Every target either names no file (404) or is not for the file
    // dispatcher (302); none may show the secret beside the folder.
    struct Case {
        std::string method;
        std::string target;
        int status;
    };
    // The targets try parent folders written plainly, as %2e and %2F, and with a backslash as %5C.
    // "%252e" decodes once to the literal text "%2e", which names no file. Others use a zero byte,
    // a line break, links leading outside and absolute URLs. The templates folder is refused in
    // any spelling, and methods such as POST are not for files.
    const std::vector<Case> cases = {
        {"GET", "/missing.css", 404},
        {"GET", "/../secret.css", 404},
        {"GET", "/js/../../secret.css", 404},
        {"GET", "/%2e%2e/secret.css", 404},
        {"GET", "/%2E%2E%2Fsecret.css", 404},
        {"GET", "/..%5Csecret.css", 404},
        {"GET", "/%252e%252e/secret.css", 404},
        {"GET", "/site.css%00.css", 404},
        {"GET", "/sec%0Aret.css", 404},
        {"GET", "/outside.css", 404},
        {"GET", "/linked/secret.css", 404},
        {"GET", "/linked/serverfunctions.js", 404},
        {"GET", "http://balanza.local/../../secret.css", 404},
        {"GET", "https://x/%2e%2e/%2e%2e/secret.css", 404},
        {"GET", "/templates/reversestring.html", 302},
        {"GET", "/TEMPLATES/reversestring.html", 302},
        {"GET", "/js/../templates/reversestring.html", 302},
        {"GET", "//templates//reversestring.html", 302},
        {"GET", "/templates/serverfunctions.js", 302},
        {"POST", "/site.css", 302},
        {"PUT", "/site.css", 302},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto answer = ask(c.method, c.target);
        EXPECT_EQ(answer.response.statusCode, c.status);
        EXPECT_EQ(answer.body(), "");
    }
    // The request through the linked folder would have replaced this file had the proxy been
    // written there.
    EXPECT_EQ(readFile(home / "serverfunctions.js"), "outside");
    EXPECT_FALSE(fs::exists(app / "templates" / "serverfunctions.js"));
}

TEST_F(WebModuleTest, ProxyIsWrittenWhenMissingOrOlderThanTheExecutable) {
    const auto proxy = app / "js" / "serverfunctions.js";
    // A fixed time for the executable lets the steps below place the proxy just after it, level
    // with it and before it.
    setModificationTime(executable, utc(2024, 5, 1, 12, 0, 0));

    auto answer = get("/js/serverfunctions.js");
    ASSERT_TRUE(fs::exists(proxy));
    const std::string written = readFile(proxy);
    EXPECT_TRUE(written.starts_with(kBom));
    EXPECT_EQ(answer.response.statusCode, 200);
    EXPECT_EQ(answer.response.contentType, "text/javascript; charset=utf-8");
    // The file on disk keeps its mark, while the body sent starts right after it.
    EXPECT_EQ(answer.body(), written.substr(3));
    EXPECT_NE(written.find("JSProxyClassList"), std::string::npos);

    // Newer than the executable: served as it stands.
    writeFile(proxy, "edited");
    // One second newer than the executable, so the edited text must survive.
    setModificationTime(proxy, utc(2024, 5, 1, 12, 0, 1));
    EXPECT_EQ(get("/JS/../js/serverfunctions.js").body(), "edited");
    // Equal times still count as up to date: only a proxy strictly older than the executable is
    // written again.
    setModificationTime(proxy, utc(2024, 5, 1, 12, 0, 0));
    EXPECT_EQ(get("/js/serverfunctions.js").body(), "edited");

    // The executable replaced by a newer one: written again.
    setModificationTime(executable, utc(2024, 5, 1, 12, 0, 2));
    // Regeneration yields the same text as the first time, because the registered methods have not
    // changed.
    EXPECT_EQ(get("/js/serverfunctions.js").body(), written.substr(3));

    // Any folder below the root, any letter case of the name.
    EXPECT_EQ(get("/other/ServerFunctions.JS").body(), written.substr(3));
    // The new file takes the letter case the client used in the request.
    EXPECT_EQ(readFile(app / "other" / "ServerFunctions.JS"), written);
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(app / "js")) {
        ++entries;
    }
    // Only the proxy itself may be in the folder; a leftover from writing it would raise the
    // count.
    EXPECT_EQ(entries, 1u);
}

TEST_F(WebModuleTest, SimultaneousRegenerationsNeverServeATornProxy) {
    // An executable from the future keeps the proxy due, so every request
    // writes it again while the others read it.
    setModificationTime(executable, std::chrono::system_clock::now() + std::chrono::hours(24));
    // The expected text is generated directly from the same registry, without its mark, so it does
    // not depend on any file.
    const std::string expected = javaScriptRestProxy(methods).substr(3);
    std::vector<std::thread> clients;
    std::atomic<int> torn{0};
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            // Each thread has a module of its own, so what they contend for is the proxy file on
            // disk.
            TWebModule1 own(WebModuleSettings{app, executable, rest, methods});
            for (int i = 0; i < 50; ++i) {
                WebRequest request;
                request.method = "GET";
                request.rawTarget = request.path = "/js/serverfunctions.js";
                WebResponse response;
                own.dispatch(request, response);
                // Anything but the complete text counts as torn, including an error status. The
                // counter is atomic because four threads with 50 requests each may raise it.
                if (response.statusCode != 200 || bodyOf(response) != expected) {
                    ++torn;
                }
            }
        });
    }
    for (auto& client : clients) {
        // The threads use local variables of this test by reference, so they must end before the
        // result is read and the scope is left.
        client.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(WebModuleTest, DatasnapPathsGoToTheRestLayer) {
    auto answer = get("/datasnap/rest/TTestMethods/Echo/a%2Fb");
    EXPECT_EQ(answer.response.statusCode, 200);
    // The escaped slash stays within one argument, "a/b", and does not split the path. In the JSON
    // answer a slash is written as "\/".
    EXPECT_EQ(answer.body(), R"({"result":["a\/b"]})");
    const std::string pragma = answer.header("Pragma");
    ASSERT_TRUE(pragma.starts_with("dssession=")) << pragma;
    // The prefix "dssession=" is 10 characters long. In "dssession=abc,x" the comma is at 13, so
    // 13 - 10 = 3 characters are taken.
    const std::string id = pragma.substr(10, pragma.find(',') - 10);

    // Any letter case of the path; the session presented in the Pragma header
    // and in the query is the one that comes back.
    answer =
        ask("GET", "/DATASNAP/rest/ttestmethods/ECHO/x", kRemote, {{"Pragma", "dssession=" + id}});
    EXPECT_EQ(answer.body(), R"({"result":["x"]})");
    EXPECT_TRUE(answer.header("Pragma").starts_with("dssession=" + id + ",")) << id;
    // An id that is not known is refused with 403, whether it comes in the query or in the header;
    // no new session takes its place.
    EXPECT_EQ(get("/datasnap/rest/TTestMethods/Echo/y?sid=unknown").response.statusCode, 403);
    EXPECT_EQ(
        ask("GET", "/datasnap/rest/TTestMethods/Echo/y", kRemote, {{"Pragma", "dssession=unknown"}})
            .response.statusCode,
        403);

    // The layer reads the raw target: an escaped "s" is not "datasnap".
    answer = get("/data%73nap/rest/TTestMethods/Echo/x");
    EXPECT_EQ(answer.response.statusCode, 404);
    EXPECT_EQ(answer.response.reason,
              "Expected datasnap context in request /data%73nap/rest/TTestMethods/Echo/x");

    // The body, the Accept header and the Basic user name reach the layer.
    answer = ask("POST", "/datasnap/rest/TTestMethods/%22Store%22", kRemote,
                 {{"Accept", "application/rest"}}, R"({"_parameters":[{"k":1}]})");
    EXPECT_EQ(answer.response.statusCode, 200);
    // The answer's type follows the Accept header of the request.
    EXPECT_EQ(answer.response.contentType, "application/rest");
    // The object sent in the body comes back as a JSON string, hence the escaped quotes inside it.
    EXPECT_EQ(answer.body(), R"({"result":["{\"k\":1}"]})");

    // Built by hand because ask() has no way to set the Basic credentials.
    WebRequest request;
    request.method = "GET";
    request.rawTarget = request.path = "/datasnap/rest/TTestMethods/Echo/z";
    request.remoteAddress = "10.1.2.3";
    request.protocolVersion = "HTTP/1.1";
    request.hasBasicCredentials = true;
    request.authUserName = "operador";
    request.headers.add("User-Agent", "prueba/1.0");
    WebResponse response;
    module->dispatch(request, response);
    const std::string created = response.customHeaders.value("Pragma");
    // The answer names the new session, and the fixture's registry is the one the dispatcher uses,
    // so the session's properties can be checked directly.
    const auto session = sessions.find(created.substr(10, created.find(',') - 10));
    // An ASSERT, because the lines below would dereference a null session.
    ASSERT_NE(session, nullptr) << created;
    EXPECT_EQ(session->userName(), "operador");
    EXPECT_EQ(session->remoteIp(), "10.1.2.3");
    EXPECT_EQ(session->remoteAppName(), "prueba/1.0");
}

}  // namespace
}  // namespace velmora
