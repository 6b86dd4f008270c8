// The reference: the path of a part program as the gcode-toolpath package
// reads it, its extents at feed and at rapid and its length at each, worked
// out from the lines and arcs the package hands over.
//
//     node bench/gcode_toolpath_facts.js FILE [--lathe]
//
// With --lathe, X is a diameter: the extents are kept as written, the
// lengths are measured on the radius.
'use strict';
const Toolpath = require('gcode-toolpath');

const file = process.argv[2];
const lathe = process.argv.includes('--lathe');
const empty = () => ({ min: [Infinity, Infinity, Infinity], max: [-Infinity, -Infinity, -Infinity] });
const facts = { feed: empty(), rapid: empty(), feedLength: 0, rapidLength: 0 };

function add(extents, p) {
    for (let axis = 0; axis < 3; ++axis) {
        if (p[axis] < extents.min[axis]) extents.min[axis] = p[axis];
        if (p[axis] > extents.max[axis]) extents.max[axis] = p[axis];
    }
}
const radial = (p) => (lathe ? [p[0] / 2, p[1], p[2]] : p);
const length = (a, b) => {
    const [p, q] = [radial(a), radial(b)];
    return Math.hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
};

function addLine(modal, v1, v2) {
    const [a, b] = [[v1.x, v1.y, v1.z], [v2.x, v2.y, v2.z]];
    if (a[0] === b[0] && a[1] === b[1] && a[2] === b[2]) return;
    const rapid = modal.motion === 'G0';
    add(rapid ? facts.rapid : facts.feed, a);
    add(rapid ? facts.rapid : facts.feed, b);
    if (rapid) facts.rapidLength += length(a, b);
    else facts.feedLength += length(a, b);
}

// The package hands an arc over in its plane's axes: (x, y, z) are
// (X, Y, Z) in G17, (Z, X, Y) in G18, (Y, Z, X) in G19.
const toMachine = {
    G17: (v) => [v.x, v.y, v.z],
    G18: (v) => [v.y, v.z, v.x],
    G19: (v) => [v.z, v.x, v.y],
};
const planeAxes = { G17: [0, 1, 2], G18: [2, 0, 1], G19: [1, 2, 0] };

function addArcCurve(modal, v1, v2, v0) {
    const machine = toMachine[modal.plane];
    const [from, to, centre] = [machine(v1), machine(v2), machine(v0)];
    const [a, b, c] = planeAxes[modal.plane];
    const clockwise = modal.motion === 'G2';
    // On a lathe the centre's X offset is a radius, the end points' X diameters.
    const scale = (p) => (lathe ? [p[0] / 2, p[1], p[2]] : p);
    const s = scale(from), e = scale(to);
    const o = lathe ? [from[0] / 2 + (centre[0] - from[0]), centre[1], centre[2]] : centre;
    const r = Math.hypot(s[a] - o[a], s[b] - o[b]);
    const start = Math.atan2(s[b] - o[b], s[a] - o[a]), end = Math.atan2(e[b] - o[b], e[a] - o[a]);
    let sweep = clockwise ? start - end : end - start;
    while (sweep <= 1e-12) sweep += 2 * Math.PI;
    const full = Math.hypot(e[a] - s[a], e[b] - s[b]) < 1e-9;
    if (full) sweep = 2 * Math.PI;
    const rise = e[c] - s[c];
    facts.feedLength += Math.hypot(r * sweep, rise);
    add(facts.feed, from);
    add(facts.feed, to);
    for (let quarter = 0; quarter < 4; ++quarter) {
        const angle = (quarter * Math.PI) / 2;
        let along = clockwise ? start - angle : angle - start;
        while (along < 0) along += 2 * Math.PI;
        while (along >= 2 * Math.PI) along -= 2 * Math.PI;
        if (along > sweep + 1e-12) continue;
        const p = s.slice();
        p[a] = o[a] + r * Math.cos(angle);
        p[b] = o[b] + r * Math.sin(angle);
        p[c] = s[c] + rise * (sweep > 0 ? along / sweep : 0);
        add(facts.feed, lathe ? [p[0] * 2, p[1], p[2]] : p);
    }
}

const toolpath = new Toolpath({ addLine, addArcCurve });
toolpath.loadFromFile(file, (error) => {
    if (error) {
        console.error(String(error));
        process.exit(1);
    }
    console.log(JSON.stringify(facts));
});
