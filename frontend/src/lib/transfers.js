// The transfer table: a Map from transfer id to the latest record, in the
// order each id was first stored (a Map keeps that order on replacement).

const asRecord = (t) => t !== null && typeof t === 'object' && !Array.isArray(t);

export function applyTransferUpdate(map, record) {
    if (!asRecord(record)) return map;
    const next = new Map(map);
    next.set(record.transfer_id, record);
    return next;
}

export function transfersFromResult(result) {
    let map = new Map();
    if (Array.isArray(result)) for (const t of result) map = applyTransferUpdate(map, t);
    return map;
}

// A list answer that arrives after some events: records in the answer's order,
// then ids that only events have told of; an event's record is the newer one.
export function mergeLoadedTransfers(current, result) {
    let map = new Map();
    if (Array.isArray(result)) {
        for (const t of result) {
            if (!asRecord(t)) continue;
            map = applyTransferUpdate(map, current.get(t.transfer_id) ?? t);
        }
    }
    for (const [id, t] of current) if (!map.has(id)) map.set(id, t);
    return map;
}

// Most recently first-stored at the top.
export function newestFirst(map) {
    return [...map.values()].reverse();
}

export function canOpenFile(t) {
    return Boolean(t?.file_path) && t.status === 'done';
}

// The transfer context menu: items in order, null standing for the separator.
export function contextMenuItems(t) {
    const hasPath = Boolean(t?.file_path);
    return [
        { label: '打开文件', method: 'OpenFile', enabled: canOpenFile(t) },
        { label: '打开文件所在位置', method: 'RevealFile', enabled: hasPath },
        null,
        { label: '属性', method: 'FileProperties', enabled: hasPath },
    ];
}
