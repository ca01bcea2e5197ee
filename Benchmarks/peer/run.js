// ONNX Runtime's side of make bench-peer, and its table.
//
// usage: node run.js serve GRAPH_DIR WAIT   times the graphs of make_graphs.py on request (below)
//        node run.js table PEER.json WAIT    prints the tables from bench_coreml_weights' PeerPair and PeerBusy rows
// WAIT: "spin" (ONNX Runtime's default) or "sleep" (allow_spinning=0), as bench-peer chose from the
// OMP_WAIT_POLICY it was given. Not read from this process's environment: the server is a child of our
// benchmark program, which restarts itself with OMP_WAIT_POLICY=PASSIVE added when the user gave none.
//
// The rows are measured in alternating rounds, ours then ONNX Runtime then ours then ONNX Runtime, each side a
// short window, with both models loaded: this machine's memory speed drifts by tens of percent within a minute,
// and two sides measured a minute apart would carry that drift into their ratio. bench_coreml_weights
// (PeerPair, and PeerBusy for the busy-machine table) drives the rounds and asks this server for its side's
// windows over a pipe, one request a line:
//   prepare FORM THREADS T            -> "ok" once the session is made and has run once on T rows
//   time FORM THREADS T SECONDS RUNS  -> the milliseconds of each run, at least RUNS runs and SECONDS seconds
// FORM is our form's name (fp32, fp16, int8, int8arith); int8arith runs the int8dyn graph (activations quantised
// at run time). One session is kept at a time.
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const DIM = 1024;
const GRAPHS = {fp32: 'fp32', fp16: 'fp16', int8: 'int8', int8arith: 'int8dyn'};
const [mode, arg, wait] = process.argv.slice(2);
const passive = wait === 'sleep';

async function serve(graphDir) {
    const ort = require('onnxruntime-node');
    let current = null; // {key, session, warm: Set of T}
    const feeds = new Map();
    const input = (T) => {
        if (!feeds.has(T))
            feeds.set(T, {x: new ort.Tensor('float32', Float32Array.from({length: T * DIM}, (_, i) => Math.sin(i * 0.37)), [T, DIM])});
        return feeds.get(T);
    };
    const session = async (form, threads, T) => {
        const key = `${form}/${threads}`;
        if (!current || current.key !== key) {
            if (current) await current.session.release?.();
            current = null;
            const options = {intraOpNumThreads: threads, interOpNumThreads: 1, graphOptimizationLevel: 'all', executionMode: 'sequential'};
            // Waiting threads sleep rather than spin, as ours do under OMP_WAIT_POLICY=passive.
            if (passive) options.extra = {session: {intra_op: {allow_spinning: '0'}}};
            const graph = GRAPHS[form];
            if (!graph) throw new Error(`no graph for ${form}`);
            current = {key, session: await ort.InferenceSession.create(path.join(graphDir, `stack_${graph}.onnx`), options), warm: new Set()};
        }
        if (!current.warm.has(T)) {
            await current.session.run(input(T)); // first touch of the weights
            current.warm.add(T);
        }
        return current.session;
    };
    const lines = readline.createInterface({input: process.stdin, terminal: false});
    for await (const line of lines) {
        const [verb, form, threadsText, TText, secondsText, runsText] = line.trim().split(/\s+/);
        const threads = Number(threadsText), T = Number(TText);
        try {
            const s = await session(form, threads, T);
            if (verb === 'prepare') {
                process.stdout.write('ok\n');
            } else if (verb === 'time') {
                const seconds = Number(secondsText), runs = Number(runsText), feed = input(T), ms = [];
                const start = process.hrtime.bigint();
                while (ms.length < runs || Number(process.hrtime.bigint() - start) < seconds * 1e9) {
                    const t0 = process.hrtime.bigint();
                    await s.run(feed);
                    ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
                }
                process.stdout.write(ms.map((v) => v.toFixed(4)).join(' ') + '\n');
            } else {
                throw new Error(`unknown request: ${line}`);
            }
        } catch (e) {
            process.stdout.write(`error ${String(e.message || e).replace(/\s+/g, ' ')}\n`);
        }
    }
}

function table(file) {
    const all = JSON.parse(fs.readFileSync(file, 'utf8')).benchmarks;
    // Each row of benchmark `name` through line(row), or its error.
    const print = (name, line) => {
        for (const b of all.filter((r) => r.name.startsWith(name) && r.label))
            console.log(b.error_occurred ? `${b.label.padEnd(25)} | ${b.error_message}` : line(b));
    };
    const f = (v, w) => v.toFixed(2).padStart(w);
    console.log(`waiting threads: ${passive ? 'sleep (OMP_WAIT_POLICY=passive, ONNX Runtime allow_spinning=0)' : 'spin (defaults)'}`);
    console.log('ms: median over all runs of all rounds, each side; rounds: each round\'s ours/ort (its medians); runs: ours/ort;');
    console.log('of triad: our weight bandwidth (weight bytes / our ms) against the triad measured before and after the row');
    console.log('ours                      | onnxruntime                  | ours ms  | ort ms   | ours/ort | rounds              | runs    | of triad');
    print('PeerPair', (b) => {
        const [form, ...rest] = b.label.split(' ');
        const rounds = Object.keys(b).filter((k) => /^round_\d+$/.test(k)).sort((x, y) => Number(x.slice(6)) - Number(y.slice(6))).map((k) => b[k].toFixed(2));
        return `${b.label.padEnd(25)} | ${[GRAPHS[form], ...rest].join(' ').padEnd(28)} | ${f(b.ours_ms, 8)} | ${f(b.ort_ms, 8)} | ` +
               `${f(b.ours_of_ort, 8)} | ${rounds.join(' ').padEnd(19)} | ${`${b.ours_runs}/${b.ort_runs}`.padEnd(7)} | ${b.of_triad.toFixed(2)}`;
    });
    if (!all.some((r) => r.name.startsWith('PeerBusy'))) return;
    console.log('');
    console.log('beside 8 spinning processes (medians, ms; quiet and busy phases alternate, 4 rounds of 5 runs each side):');
    console.log('row                       | ours quiet | ours busy | busy/quiet | ort quiet | ort busy | busy/quiet');
    print('PeerBusy', (b) => `${b.label.padEnd(25)} | ${f(b.ours_quiet_ms, 10)} | ${f(b.ours_busy_ms, 9)} | ${f(b.ours_busy_of_quiet, 10)} | ` +
                         `${f(b.ort_quiet_ms, 9)} | ${f(b.ort_busy_ms, 8)} | ${f(b.ort_busy_of_quiet, 10)}`);
}

if (!['spin', 'sleep'].includes(wait)) { console.error('usage: node run.js serve GRAPH_DIR spin|sleep | table PEER.json spin|sleep'); process.exit(2); }
if (mode === 'serve') serve(arg).catch((e) => { console.error(e); process.exit(1); });
else if (mode === 'table') table(arg);
else { console.error('usage: node run.js serve GRAPH_DIR spin|sleep | table PEER.json spin|sleep'); process.exit(2); }
