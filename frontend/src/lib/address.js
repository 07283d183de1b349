// "address" or "address:port" as typed into the add-by-address fields.

// The integer that a text begins with, after leading white space and an
// optional sign; 0 when it does not begin with a number.
export function leadingInteger(text) {
    const m = /^[ \t\n\v\f\r]*([+-]?\d+)/.exec(text);
    return m ? Number(m[1]) : 0;
}

// Null for a blank text. The address is the text before the first ":", the
// port the integer that the text between the first and second ":" begins with.
export function parseAddress(text) {
    const t = String(text ?? '').trim();
    if (t === '') return null;
    const first = t.indexOf(':');
    if (first < 0) return { address: t, port: 0 };
    const rest = t.slice(first + 1);
    const second = rest.indexOf(':');
    return {
        address: t.slice(0, first),
        port: leadingInteger(second < 0 ? rest : rest.slice(0, second)),
    };
}
