// ONNX Runtime's side of make bench-peer, and its table.
//
// usage: node run.js serve GRAPH_DIR WAIT   times the graphs of make_graphs.py on request (below)
//        node run.js table PEER.json[,MORE.json] WAIT
//                                            prints the tables from bench_coreml_weights' PeerPair and PeerBusy
//                                            rows and bench_nemotron_size's PeerEncoder rows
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
//   dump FORM THREADS T PATH          -> "ok" once the first output of a run is written to PATH (raw float32)
// FORM is our form's name (fp32, fp16, int8, int8arith: the stack of make_graphs.py; int8arith runs its int8dyn
// graph, activations quantised at run time) or encoder-int8 (the size bundle's encoder, written by mil_to_onnx.py,
// whose inputs GRAPH.json lists; T is then unused). Inputs are the same as ours: element i of a float input is
// sin(0.37 i) / 2, every element of an integer input 1. One session is kept at a time.
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const DIM = 1024;
// Each form's graph file in GRAPH_DIR, and what ONNX Runtime runs with it (the table's label of its side).
const GRAPHS = {
    fp32: {file: 'stack_fp32', runs: 'fp32'},
    fp16: {file: 'stack_fp16', runs: 'fp32 (fp16 weights cast once at load)'},
    int8: {file: 'stack_int8', runs: 'int8 dequantised every run'},
    int8arith: {file: 'stack_int8dyn', runs: 'int8 MatMulInteger'},
    'encoder-int8': {file: 'encoder_int8dyn', runs: 'int8 MatMulInteger'},
};
const inputValue = (i) => Math.sin(0.37 * i) * 0.5;
const [mode, arg, wait] = process.argv.slice(2);
const passive = wait === 'sleep';

async function serve(graphDir) {
    const ort = require('onnxruntime-node');
    let current = null; // {key, session, warm: Set of T}
    const feeds = new Map();
    // The feeds of a graph: its inputs as GRAPH.json lists them, or the stack's x of T rows.
    const input = (form, T) => {
        const key = `${form}/${T}`;
        if (feeds.has(key)) return feeds.get(key);
        const described = path.join(graphDir, `${GRAPHS[form].file}.json`);
        const feed = {};
        if (fs.existsSync(described)) {
            for (const {name, type, shape} of JSON.parse(fs.readFileSync(described, 'utf8')).inputs) {
                const count = shape.reduce((a, b) => a * b, 1);
                if (type === 'fp32') feed[name] = new ort.Tensor('float32', Float32Array.from({length: count}, (_, i) => inputValue(i)), shape);
                else if (type === 'int32') feed[name] = new ort.Tensor('int32', new Int32Array(count).fill(1), shape);
                else throw new Error(`input ${name} of type ${type}`);
            }
        } else {
            feed.x = new ort.Tensor('float32', Float32Array.from({length: T * DIM}, (_, i) => inputValue(i)), [T, DIM]);
        }
        feeds.set(key, feed);
        return feed;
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
            current = {key, session: await ort.InferenceSession.create(path.join(graphDir, `${graph.file}.onnx`), options), warm: new Set()};
        }
        if (!current.warm.has(T)) {
            await current.session.run(input(form, T)); // first touch of the weights
            current.warm.add(T);
        }
        return current.session;
    };
    const lines = readline.createInterface({input: process.stdin, terminal: false});
    for await (const line of lines) {
        const [verb, form, threadsText, TText, secondsText, runsText] = line.trim().split(/\s+/);
        const where = secondsText; // dump's PATH
        const threads = Number(threadsText), T = Number(TText);
        try {
            const s = await session(form, threads, T);
            if (verb === 'prepare') {
                process.stdout.write('ok\n');
            } else if (verb === 'dump') {
                const out = await s.run(input(form, T));
                const first = out[s.outputNames[0]].data;
                fs.writeFileSync(where, Buffer.from(Float32Array.from(first).buffer));
                process.stdout.write('ok\n');
            } else if (verb === 'time') {
                const seconds = Number(secondsText), runs = Number(runsText), feed = input(form, T), ms = [];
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

function table(files) {
    const all = files.split(',').flatMap((file) => JSON.parse(fs.readFileSync(file, 'utf8')).benchmarks);
    // Each row of benchmark `name` through line(row), or its error.
    const print = (name, line) => {
        for (const b of all.filter((r) => r.name.startsWith(name) && r.label))
            console.log(b.error_occurred ? `${b.label.padEnd(25)} | ${b.error_message}` : line(b));
    };
    const f = (v, w) => v.toFixed(2).padStart(w);
    console.log('idle threads, ours: pool workers and the caller spin before they sleep on a futex: 10 us between predictions, ' +
                '200 us inside one (1 ms while no thread of ours has lost its core since the last look), less sharing ' +
                'while the machine counts as busy; OpenMP\'s ' +
                (passive ? 'sleep (OMP_WAIT_POLICY=passive)' : 'as the environment sets them (passive unless set)'));
    console.log(`idle threads, ONNX Runtime: ${passive ? 'sleep (allow_spinning=0)' : 'spin (allow_spinning=1, its default)'}`);
    console.log('ms: median over all runs of all rounds, each side; rounds: each round\'s ours/ort (its medians); runs: ours/ort;');
    console.log('of triad: our weight bandwidth (weight bytes / our ms) against the triad measured before and after the row;');
    console.log('out diff: relative RMS of ONNX Runtime\'s output against ours on the same input');
    console.log('ours: what we run (int8: fp32 arithmetic on int8 weights; int8arith: integer products, inputs quantised per row at run time)');
    console.log('ours                      | onnxruntime runs                                | ours ms  | ort ms   | ours/ort | rounds              | runs    | of triad | out diff');
    const rounds = (b) => Object.keys(b).filter((k) => /^round_\d+$/.test(k)).sort((x, y) => Number(x.slice(6)) - Number(y.slice(6))).map((k) => b[k].toFixed(2));
    const pair = (b, runs) => `${b.label.padEnd(25)} | ${runs.padEnd(47)} | ${f(b.ours_ms, 8)} | ${f(b.ort_ms, 8)} | ` +
               `${f(b.ours_of_ort, 8)} | ${rounds(b).join(' ').padEnd(19)} | ${`${b.ours_runs}/${b.ort_runs}`.padEnd(7)} | ` +
               `${b.of_triad === undefined ? '        ' : f(b.of_triad, 8)} | ${b.out_rel_rms === undefined ? '' : b.out_rel_rms.toExponential(1)}`;
    print('PeerPair', (b) => pair(b, GRAPHS[b.label.split(' ')[0]].runs));
    print('PeerEncoder', (b) => pair(b, GRAPHS['encoder-int8'].runs));
    if (!all.some((r) => r.name.startsWith('PeerBusy'))) return;
    console.log('');
    console.log('alone and beside one spinning process per CPU the benchmark may use, on those CPUs, each runtime on as many threads');
    console.log('(medians, ms; quiet and busy phases alternate, 4 rounds of 5 runs each side; ratio: ours busy/quiet over ort\'s):');
    console.log('row                       | spinners | ours quiet | ours busy | busy/quiet | ort quiet | ort busy | busy/quiet | ratio');
    print('PeerBusy', (b) => `${b.label.padEnd(25)} | ${String(b.spinners).padStart(8)} | ${f(b.ours_quiet_ms, 10)} | ${f(b.ours_busy_ms, 9)} | ` +
                         `${f(b.ours_busy_of_quiet, 10)} | ${f(b.ort_quiet_ms, 9)} | ${f(b.ort_busy_ms, 8)} | ${f(b.ort_busy_of_quiet, 10)} | ` +
                         `${f(b.busy_ratio_of_ort, 5)}`);
}

if (!['spin', 'sleep'].includes(wait)) { console.error('usage: node run.js serve GRAPH_DIR spin|sleep | table PEER.json spin|sleep'); process.exit(2); }
if (mode === 'serve') serve(arg).catch((e) => { console.error(e); process.exit(1); });
else if (mode === 'table') table(arg);
else { console.error('usage: node run.js serve GRAPH_DIR spin|sleep | table PEER.json spin|sleep'); process.exit(2); }
