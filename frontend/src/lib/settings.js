// Rules of the settings drawer's lists and fields.

export function asList(value) {
    return Array.isArray(value) ? value : [];
}

// An empty id list stands for every adapter.
export function nicTicked(monitoredIds, nicId) {
    const ids = asList(monitoredIds);
    return ids.length === 0 || ids.includes(nicId);
}

// Removes the id when listed, appends it otherwise. From an empty list (all
// ticked) this leaves the clicked adapter as the only one ticked.
export function toggleNic(monitoredIds, nicId) {
    const ids = asList(monitoredIds);
    return ids.includes(nicId) ? ids.filter((id) => id !== nicId) : [...ids, nicId];
}

// The same address may be listed twice; the page does not check its form.
export function addBroadcast(list, text) {
    const t = String(text ?? '').trim();
    return t === '' ? asList(list) : [...asList(list), t];
}

export function removeBroadcast(list, address) {
    return asList(list).filter((a) => a !== address);
}

// A number field's value as typed; an emptied field gives 0. Settings hold
// integers, so a typed fraction keeps its whole part.
export function numberFieldValue(text) {
    const t = String(text ?? '').trim();
    if (t === '') return 0;
    const n = Number(t);
    return Number.isFinite(n) ? Math.trunc(n) : 0;
}

export const CLOSE_OPTIONS = [
    { value: 'ask', label: '每次询问' },
    { value: 'minimize', label: '最小化到任务栏' },
    { value: 'quit', label: '直接退出' },
];

// The option a close behaviour shows: anything that is not a known choice acts
// as "ask" in the application, so it shows as "ask" too.
export function closeBehaviorShown(value) {
    return CLOSE_OPTIONS.some((o) => o.value === value) ? value : 'ask';
}
