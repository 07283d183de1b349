// The page's device list and how events change it. The page never removes a
// device; it only marks it offline.

const asRecord = (d) => d !== null && typeof d === 'object' && !Array.isArray(d);

export function devicesFromResult(result) {
    return Array.isArray(result) ? result.filter(asRecord).map((d) => ({ ...d })) : [];
}

// A list answer that arrives after some events: the answer is the list, and
// devices that only events have told of so far are kept behind it, each event's
// record winning over the answer's since it is the newer report.
export function mergeLoadedDevices(current, result) {
    const loaded = devicesFromResult(result);
    const fromEvents = new Map(current.map((d) => [d.device_id, d]));
    const merged = loaded.map((d) => fromEvents.get(d.device_id) ?? d);
    const seen = new Set(loaded.map((d) => d.device_id));
    for (const d of current) if (!seen.has(d.device_id)) merged.push(d);
    return merged;
}

export function applyOnline(list, device) {
    if (!asRecord(device)) return list;
    const next = { ...device, online: true };
    const i = list.findIndex((d) => d.device_id === device.device_id);
    if (i < 0) return [...list, next];
    const copy = list.slice();
    copy[i] = next;
    return copy;
}

export function applyAdded(list, device) {
    if (!asRecord(device)) return list;
    if (list.some((d) => d.device_id === device.device_id)) return list;
    return [...list, { ...device, online: false }];
}

export function applyOffline(list, payload) {
    const id = payload?.device_id;
    const i = list.findIndex((d) => d.device_id === id);
    if (i < 0 || list[i].online === false) return list;
    const copy = list.slice();
    copy[i] = { ...list[i], online: false };
    return copy;
}

export function findDevice(list, id) {
    return list.find((d) => d.device_id === id) ?? null;
}

export function onlineDevices(list) {
    return list.filter((d) => d.online === true);
}

export function offlineDevices(list) {
    return list.filter((d) => d.online !== true);
}

// The footer's send button works only for a selected device that is listed and online.
export function canSendToSelected(list, selectedId) {
    if (selectedId === null || selectedId === undefined) return false;
    return findDevice(list, selectedId)?.online === true;
}
