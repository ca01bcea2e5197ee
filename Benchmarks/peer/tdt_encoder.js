// ONNX Runtime's side of the TDT encoder comparison (bench-peer-tdt): one 15 s chunk through the encoder graph
// that mil_to_onnx.py made of our compiled encoder (int8 codes through MatMulInteger) on 1 and 4 threads, timed, its output compared with ours, and each row set beside our
// runtime's time for the same chunk.
//
// usage: node tdt_encoder.js GRAPH_DIR PEER_DIR WAIT
// PEER_DIR holds what bench_tdt_size's EncoderChunk rows left there: mel.bin (the chunk's [1, 128, 1501] mel
// bands), encoder.bin (our "encoder" [1, 1024, 188]) and ours-THREADS.ms (our median milliseconds). WAIT: "spin" or "sleep"
// (allow_spinning=0), as for run.js.
'use strict';
const fs = require('fs');
const path = require('path');

const [graphDir, peerDir, wait] = process.argv.slice(2);
const floats = (file) => {
    const bytes = fs.readFileSync(path.join(peerDir, file));
    return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
};

async function main() {
    const ort = require('onnxruntime-node');
    const mel = floats('mel.bin');
    const ours = floats('encoder.bin');
    const oursMs = (threads) => Number(fs.readFileSync(path.join(peerDir, `ours-${threads}.ms`), 'utf8'));
    const frames = mel.length / 128;
    const feeds = {mel: new ort.Tensor('float32', mel, [1, 128, frames]),
                   mel_length: new ort.Tensor('int32', Int32Array.from([frames]), [1])};
    const rows = [];
    for (const form of ['int8dyn']) {
        const file = path.join(graphDir, `tdt_encoder_${form}.onnx`);
        if (!fs.existsSync(file)) continue;
        for (const threads of [1, 4]) {
            const options = {intraOpNumThreads: threads, interOpNumThreads: 1, graphOptimizationLevel: 'all', executionMode: 'sequential'};
            if (wait === 'sleep') options.extra = {session: {intra_op: {allow_spinning: '0'}}};
            const session = await ort.InferenceSession.create(file, options);
            let output = (await session.run(feeds)).encoder.data; // first touch of the weights
            const times = [];
            const until = Date.now() + 20000;
            while (times.length < 3 || (times.length < 10 && Date.now() < until)) {
                const start = process.hrtime.bigint();
                output = (await session.run(feeds)).encoder.data;
                times.push(Number(process.hrtime.bigint() - start) / 1e6);
            }
            times.sort((a, b) => a - b);
            let maxDiff = 0, diff2 = 0, ref2 = 0;
            for (let i = 0; i < ours.length; ++i) {
                const d = output[i] - ours[i];
                maxDiff = Math.max(maxDiff, Math.abs(d));
                diff2 += d * d;
                ref2 += ours[i] * ours[i];
            }
            const median = times[Math.floor(times.length / 2)];
            rows.push({form, threads, ortMs: median, oursMs: oursMs(threads), maxDiff, relRms: Math.sqrt(diff2 / ref2)});
            await session.release?.();
        }
    }
    console.log('TDT encoder, one 15 s chunk (1501 mel frames -> 188 frames), median ms');
    console.log('ORT graph  threads  ours ms  ORT ms  ours/ORT  max |diff|  rel. RMS diff');
    for (const r of rows)
        console.log(`${r.form.padEnd(9)}  ${String(r.threads).padStart(7)}  ${r.oursMs.toFixed(1).padStart(7)}  ${r.ortMs.toFixed(1).padStart(6)}  ` +
                    `${(r.oursMs / r.ortMs).toFixed(2).padStart(8)}  ${r.maxDiff.toExponential(2).padStart(10)}  ${r.relRms.toExponential(2).padStart(13)}`);
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
