// Calls the REST methods of the weight server for the generated client proxy
// (serverfunctions.js). Every method is reached at
//   <protocol>://<host>:<port>/datasnap/rest/<class>/<method>/<arguments...>
// and answers {"result":[...]} or {"error":"..."}. The server ties calls to a
// session: its id comes back in the Pragma header ("dssession=<id>,
// dssessionexpires=<ms>") and is sent again with every later call, so all the
// executors of a page share one session instead of opening one per call.
(function (global) {
    "use strict";

    var sessionId = null;
    // While a call that carries no session is on its way, the server is
    // about to give the page one: calls made meanwhile wait for it, or each
    // of them would open a session of its own.
    var opening = null;

    function rememberSession(pragma) {
        if (!pragma) {
            return;
        }
        var items = pragma.split(/[,\s]+/);
        for (var i = 0; i < items.length; i++) {
            var equals = items[i].indexOf("=");
            if (equals > 0 && items[i].substring(0, equals).toLowerCase() === "dssession") {
                sessionId = items[i].substring(equals + 1);
                return;
            }
        }
    }

    function urlSegment(value) {
        if (value === null || value === undefined) {
            return "null";
        }
        return encodeURIComponent(String(value));
    }

    // The method's values, in the order the proxy names them: one value
    // alone, several as an object, none as undefined.
    function unpack(values, outputNames) {
        if (outputNames.length === 0) {
            return undefined;
        }
        if (outputNames.length === 1) {
            return values[0];
        }
        var named = {};
        for (var i = 0; i < outputNames.length; i++) {
            named[outputNames[i]] = values[i];
        }
        return named;
    }

    function failure(status, statusText, text) {
        var message = "HTTP " + status + (statusText ? " " + statusText : "");
        try {
            var parsed = JSON.parse(text);
            if (parsed && typeof parsed.error === "string") {
                message = parsed.error;
            } else if (parsed && typeof parsed.SessionExpired === "string") {
                message = parsed.SessionExpired;
            } else if (typeof parsed === "string") {
                message = parsed;
            }
        } catch (ignored) {
            // Not JSON: the status says what went wrong.
        }
        var error = new Error(message);
        error.status = status;
        return error;
    }

    // A call that got no answer in time: the server may be alive but stuck,
    // and a page that waits for ever would go on showing what it had.
    function timedOut(milliseconds) {
        var error = new Error("No answer from the server within " + milliseconds + " ms");
        error.timeout = true;
        return error;
    }

    // fetch and read the whole body, given up after `milliseconds` (0:
    // never). Resolves with {response, text}.
    function fetchWithin(url, request, milliseconds) {
        function read(response) {
            return response.text().then(function (text) {
                return {response: response, text: text};
            });
        }
        if (!milliseconds || typeof global.AbortController !== "function") {
            return global.fetch(url, request).then(read);
        }
        var controller = new global.AbortController();
        request.signal = controller.signal;
        var timer = null;
        var expired = new Promise(function (resolve, reject) {
            timer = setTimeout(function () {
                controller.abort();
                reject(timedOut(milliseconds));
            }, milliseconds);
        });
        var answered = global.fetch(url, request).then(read);
        // Once the limit has passed, the aborted fetch's own failure is
        // nobody's business.
        answered.catch(function () {});
        return Promise.race([answered, expired]).then(function (result) {
            clearTimeout(timer);
            return result;
        }, function (error) {
            clearTimeout(timer);
            throw error;
        });
    }

    // connectionInfo: {protocol, host, port, urlPath, timeout}, each
    // optional; by default the page's own origin and no time limit
    // (timeout in milliseconds).
    function ServerFunctionExecutor(className, connectionInfo) {
        var info = connectionInfo || {};
        var here = global.location || {};
        this.className = className;
        this.protocol = info.protocol || (here.protocol ? here.protocol.replace(/:$/, "") : "https");
        this.host = info.host || here.hostname || "localhost";
        this.port = info.port || here.port || "";
        this.urlPath = info.urlPath || "";
        this.timeout = info.timeout || 0;
        // Set by a page that wants to see each answer as it came:
        // onAnswer({status, statusText, text}) runs before the promise of the
        // call settles, for the answer that settles it.
        this.onAnswer = null;
    }

    ServerFunctionExecutor.prototype.baseURL = function () {
        var host = this.host;
        if (host.indexOf(":") >= 0 && host.charAt(0) !== "[") {
            host = "[" + host + "]";
        }
        return this.protocol + "://" + host + (this.port ? ":" + this.port : "") +
            this.urlPath + "/datasnap/rest/";
    };

    ServerFunctionExecutor.prototype.getMethodURL = function (methodSegment, urlArgs) {
        var url = this.baseURL() + urlSegment(this.className) + "/" + urlSegment(methodSegment);
        for (var i = 0; i < urlArgs.length; i++) {
            url += "/" + urlSegment(urlArgs[i]);
        }
        return url;
    };

    // Returns a promise of the method's values; rejects with an Error whose
    // message is the server's (with `status` set), or with the network's
    // error when no answer came (with `timeout` set when none came in time).
    // A session the server no longer knows is forgotten and the call is made
    // once more without it.
    ServerFunctionExecutor.prototype.executeMethod = function (verb, methodSegment, urlArgs,
                                                               body, outputNames) {
        var self = this;
        var url = this.getMethodURL(methodSegment, urlArgs);
        function retry(mayRetry) {
            return function () {
                return send(mayRetry);
            };
        }
        function send(mayRetry) {
            if (sessionId === null && opening !== null) {
                return opening.then(retry(mayRetry), retry(mayRetry));
            }
            var sentSession = sessionId;
            var request = {method: verb, headers: {}};
            if (sentSession !== null) {
                request.headers["Pragma"] = "dssession=" + sentSession;
            }
            if (body !== null && body !== undefined) {
                request.headers["Content-Type"] = "application/json";
                request.body = JSON.stringify(body);
            }
            var call = fetchWithin(url, request, self.timeout).then(function (answered) {
                var response = answered.response;
                var text = answered.text;
                rememberSession(response.headers.get("Pragma"));
                if (response.status === 403 && mayRetry && sentSession !== null) {
                    if (sessionId === sentSession) {
                        sessionId = null;
                    }
                    return send(false);
                }
                if (typeof self.onAnswer === "function") {
                    self.onAnswer({status: response.status, statusText: response.statusText, text: text});
                }
                if (response.status !== 200 && response.status !== 201) {
                    throw failure(response.status, response.statusText, text);
                }
                var answer = JSON.parse(text);
                if (!answer || !Array.isArray(answer.result)) {
                    throw failure(response.status, response.statusText, text);
                }
                return unpack(answer.result, outputNames);
            });
            if (sentSession === null) {
                var settled = call.then(function () {}, function () {});
                opening = settled;
                settled.then(function () {
                    if (opening === settled) {
                        opening = null;
                    }
                });
            }
            return call;
        }
        return send(true);
    };

    // Ends the shared session on the server; later calls start a new one.
    ServerFunctionExecutor.prototype.closeSession = function () {
        if (sessionId === null) {
            return Promise.resolve();
        }
        var request = {method: "GET", headers: {"Pragma": "dssession=" + sessionId}};
        sessionId = null;
        return global.fetch(this.baseURL() + "CloseSession/", request).then(function () {});
    };

    ServerFunctionExecutor.sessionId = function () {
        return sessionId;
    };

    global.ServerFunctionExecutor = ServerFunctionExecutor;
})(typeof window !== "undefined" ? window : globalThis);
