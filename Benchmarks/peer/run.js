// Times the ONNX graphs of make_graphs.py in ONNX Runtime (onnxruntime-node) and prints them beside our runtime's
// times from bench_coreml_weights (JSON given as the second argument): our time / its time per row.
//
// usage: node run.js GRAPH_DIR OURS.json
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

const [graphDir, oursFile] = process.argv.slice(2);
const DIM = 1024;
const passive = (process.env.OMP_WAIT_POLICY || '').toLowerCase() === 'passive';

function ours() {
    const rows = {};
    for (const b of JSON.parse(fs.readFileSync(oursFile, 'utf8')).benchmarks) {
        if (!b.label || !b.name.startsWith('Forward')) continue;
        rows[b.label] = b.real_time; // ms
    }
    return rows;
}

async function timeSession(session, T) {
    const x = new ort.Tensor('float32', Float32Array.from({length: T * DIM}, (_, i) => Math.sin(i * 0.37)), [T, DIM]);
    const feeds = {x};
    await session.run(feeds);
    let best = Infinity, total = 0, n = 0;
    const start = process.hrtime.bigint();
    while (n < 3 || (Number(process.hrtime.bigint() - start) < 1.5e9 && n < 200)) {
        const t0 = process.hrtime.bigint();
        await session.run(feeds);
        const ms = Number(process.hrtime.bigint() - t0) / 1e6;
        best = Math.min(best, ms);
        total += ms;
        ++n;
    }
    return total / n;
}

async function main() {
    const mine = ours();
    const table = [];
    const forms = [['fp32', 'fp32'], ['fp16', 'fp16'], ['int8', 'int8'], ['int8arith', 'int8dyn']];
    for (const [ourForm, graph] of forms) {
        for (const threads of [1, 8]) {
            const options = {intraOpNumThreads: threads, interOpNumThreads: 1, graphOptimizationLevel: 'all', executionMode: 'sequential'};
            // Waiting threads sleep rather than spin, as ours do under OMP_WAIT_POLICY=passive.
            if (passive) options.extra = {session: {intra_op: {allow_spinning: '0'}}};
            const session = await ort.InferenceSession.create(path.join(graphDir, `stack_${graph}.onnx`), options);
            for (const T of [7, 750]) {
                const theirs = await timeSession(session, T);
                const label = `${ourForm} T=${T} threads=${threads}`;
                const our = mine[label];
                table.push({ours: label, ort: `${graph} T=${T} threads=${threads}`, ourMs: our, ortMs: theirs, ratio: our / theirs});
            }
            await session.release?.();
        }
    }
    console.log(`waiting threads: ${passive ? 'sleep (OMP_WAIT_POLICY=passive, ONNX Runtime allow_spinning=0)' : 'spin (defaults)'}`);
    console.log('ours                      | onnxruntime                  | ours ms  | ort ms   | ours/ort');
    for (const r of table)
        console.log(`${r.ours.padEnd(25)} | ${r.ort.padEnd(28)} | ${(r.ourMs ?? NaN).toFixed(2).padStart(8)} | ${r.ortMs.toFixed(2).padStart(8)} | ${r.ratio.toFixed(2)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
