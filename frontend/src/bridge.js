// The page's line to the program: bound methods over POST /api/call/<Method>
// and events over one Server-Sent Events stream for the whole page.

export class BridgeError extends Error {
    constructor(text) {
        super(text);
        this.name = 'BridgeError';
    }
}

const RECONNECT_DELAYS_MS = [500, 1000, 2000, 5000];
const CLOSED = 2;

export function createBridge({
    fetchFn = (...a) => globalThis.fetch(...a),
    EventSourceCtor = globalThis.EventSource,
    setTimer = (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimer = (id) => globalThis.clearTimeout(id),
    reconnectDelays = RECONNECT_DELAYS_MS,
    logError = (...a) => globalThis.console?.error(...a),
} = {}) {
    const handlers = new Map(); // event name -> Set of handlers
    const listening = new Set(); // names with a listener on the current source
    let source = null;
    let retryTimer = null;
    let failures = 0;
    let closed = false;

    async function post(path, body) {
        try {
            return await fetchFn(path, {
                method: 'POST',
                credentials: 'same-origin',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify(body),
            });
        } catch (e) {
            throw new BridgeError(`无法连接到程序：${e?.message ?? e}`);
        }
    }

    // Resolves with the method's result (null when it has none); rejects with a
    // BridgeError whose message is the method's error text.
    async function call(method, ...args) {
        const response = await post(`/api/call/${encodeURIComponent(method)}`, args);
        let answer = null;
        try {
            answer = await response.json();
        } catch {
            answer = null;
        }
        if (answer !== null && typeof answer === 'object' && typeof answer.error === 'string') {
            throw new BridgeError(answer.error);
        }
        if (!response.ok || answer === null || typeof answer !== 'object') {
            throw new BridgeError(`程序应答异常：${response.status}`);
        }
        return answer.result ?? null;
    }

    function dispatch(name, event) {
        let payload;
        try {
            payload = JSON.parse(event.data);
        } catch {
            logError(`event ${name}: payload is not JSON`);
            return;
        }
        for (const handler of [...(handlers.get(name) ?? [])]) {
            try {
                handler(payload);
            } catch (e) {
                logError(`event ${name}:`, e);
            }
        }
    }

    function listen(name) {
        if (!source || listening.has(name)) return;
        listening.add(name);
        source.addEventListener(name, (event) => dispatch(name, event));
    }

    function connect() {
        retryTimer = null;
        if (closed || !EventSourceCtor) return;
        const es = new EventSourceCtor('/api/events', { withCredentials: true });
        source = es;
        listening.clear();
        es.onopen = () => {
            failures = 0;
        };
        // The browser retries by itself while the stream is merely interrupted;
        // once it gives up (the source is closed) a fresh one is made after a pause.
        es.onerror = () => {
            if (es !== source || es.readyState !== CLOSED || closed) return;
            es.close();
            source = null;
            const delay = reconnectDelays[Math.min(failures, reconnectDelays.length - 1)];
            failures += 1;
            retryTimer = setTimer(connect, delay);
        };
        for (const name of handlers.keys()) listen(name);
    }

    // Subscribes to one event; returns the function that ends the subscription.
    function on(name, handler) {
        if (!handlers.has(name)) handlers.set(name, new Set());
        handlers.get(name).add(handler);
        if (!source && retryTimer === null) connect();
        else listen(name);
        return () => {
            handlers.get(name)?.delete(handler);
        };
    }

    // Answers a path prompt that the program asked for with "shell:dialog".
    async function answerDialog(id, answer) {
        const response = await post(`/api/dialog/${encodeURIComponent(id)}`, answer);
        if (!response.ok) throw new BridgeError(`程序应答异常：${response.status}`);
    }

    function close() {
        closed = true;
        if (retryTimer !== null) clearTimer(retryTimer);
        retryTimer = null;
        source?.close();
        source = null;
    }

    return { call, on, answerDialog, close };
}

let shared = null;
function bridge() {
    shared ??= createBridge();
    return shared;
}

export const call = (method, ...args) => bridge().call(method, ...args);
export const on = (name, handler) => bridge().on(name, handler);
export const answerDialog = (id, answer) => bridge().answerDialog(id, answer);
