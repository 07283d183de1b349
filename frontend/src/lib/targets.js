// The address list of the target address dialog: IpReachability records
// ({ip, reachable, selected}) that the dialog edits as its own copy.

export function addressListFromProbe(result) {
    if (!Array.isArray(result)) return [];
    return result
        .filter((r) => r !== null && typeof r === 'object')
        .map((r) => ({ ip: String(r.ip ?? ''), reachable: r.reachable === true, selected: r.selected === true }));
}

export function reachableCount(list) {
    return list.filter((e) => e.reachable).length;
}

export function selectedIps(list) {
    return list.filter((e) => e.selected).map((e) => e.ip);
}

// "全选" ticks every entry, unreachable ones included; "全不选" clears them all.
export function setAllSelected(list, selected) {
    return list.map((e) => ({ ...e, selected }));
}

// Only a reachable entry can be flipped on its own.
export function toggleEntry(list, index) {
    const e = list[index];
    if (!e || !e.reachable) return list;
    const copy = list.slice();
    copy[index] = { ...e, selected: !e.selected };
    return copy;
}
