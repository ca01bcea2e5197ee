"""Writes an ONNX twin of a compiled model folder (model.mil and weights/weight.bin, as our bundle writers make
them): the same graph and the same weights, so that ONNX Runtime runs what our runtime runs. Linear layers whose
weight is int8 codes with one scale per output channel (constexpr_affine_dequantize) become ONNX Runtime's int8
path: the input quantised at run time (DynamicQuantizeLinear), MatMulInteger on the stored codes, and the
rescale; fp16 weights (constexpr_cast) stay fp16 initializers cast to fp32 once per run (ONNX Runtime then runs
fp32 arithmetic on them).

Beside the graph, OUT.json lists the graph's inputs (name, type, shape) for the runner's feeds.

Only the ops the encoders of our size bundles use are translated: const, constexpr_affine_dequantize,
constexpr_cast, linear, matmul, conv, layer_norm, softmax, add, mul, minimum, relu, silu, sigmoid, transpose,
reshape, slice_by_index, concat, gather, identity, and floor_div of non-negative lengths. Anything else stops the
translation with its name.

usage: mil_to_onnx.py MODEL.mlmodelc OUT.onnx
"""
import json
import os
import re
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

DTYPES = {'fp32': (np.float32, TensorProto.FLOAT), 'fp16': (np.float16, TensorProto.FLOAT16),
          'int8': (np.int8, TensorProto.INT8), 'uint8': (np.uint8, TensorProto.UINT8),
          'int32': (np.int32, TensorProto.INT32), 'bool': (np.bool_, TensorProto.BOOL)}


class Text(str):
    """A string literal, told apart from a variable's name."""


def split_top(text, sep=','):
    """Splits at `sep` outside brackets and strings."""
    parts, depth, cur, quoted = [], 0, [], False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in '([<':
            depth += 1
        elif not quoted and ch in ')]>':
            depth -= 1
        if ch == sep and depth == 0 and not quoted:
            parts.append(''.join(cur).strip())
            cur = []
        else:
            cur.append(ch)
    if ''.join(cur).strip():
        parts.append(''.join(cur).strip())
    return parts


def parse_type(text):
    """'tensor<fp32, [1, 2]>' or 'fp32' -> (dtype, shape)."""
    m = re.fullmatch(r'tensor<(\w+),\s*\[([^\]]*)\]>', text.strip())
    if m:
        dims = [int(d) for d in m.group(2).split(',') if d.strip()]
        return m.group(1), dims
    return text.strip(), []


def number(text, dtype):
    text = text.strip()
    if dtype == 'bool':
        return text == 'true'
    if dtype in ('fp32', 'fp16', 'fp64'):
        if text in ('nan', 'inf', '-inf'):
            return float(text)
        return float.fromhex(text) if 'x' in text else float(text)
    return int(text)


class Model:
    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, 'weights', 'weight.bin'), 'rb') as f:
            self.blob = f.read()
        self.values = {}   # name -> numpy constant
        self.shapes = {}   # name -> (dtype, shape) of every named value
        self.nodes, self.inits = [], []
        self.counter = 0
        self.quantized = {}  # name of a dequantised weight -> (codes [out, in], scale [out])

    def fresh(self, base):
        self.counter += 1
        return f'{base}__{self.counter}'

    def literal(self, text):
        """A literal value: 'tensor<int32, [3]>([0, 1, 2])', 'int32(1)', a BLOBFILE, a string."""
        text = text.strip()
        head = text[:text.index('(')] if '(' in text and not text.startswith('(') else text
        dtype, shape = parse_type(head)
        payload = text[len(head):].strip()[1:-1]
        if payload.startswith('BLOBFILE'):
            offset = int(re.search(r'offset = (?:tensor<uint64, \[\]>|uint64)\((\d+)\)', payload).group(1))
            sentinel, code, size, data = struct.unpack_from('<IIQQ', self.blob, offset)
            if sentinel != 0xDEADBEEF:
                raise ValueError(f'bad blob record at {offset}')
            np_type = DTYPES[dtype][0]
            return np.frombuffer(self.blob, dtype=np_type, count=size // np.dtype(np_type).itemsize, offset=data).reshape(shape)
        if dtype == 'string':
            return Text(payload.strip('"'))
        if dtype not in DTYPES:
            raise ValueError(f'literal of type {dtype}')
        flat = re.findall(r'[^\[\],\s]+', payload)
        values = [number(v, dtype) for v in flat]
        return np.array(values, dtype=DTYPES[dtype][0]).reshape(shape)

    def arg(self, text):
        text = text.strip()
        if text.startswith('('):
            return [self.arg(t) for t in split_top(text[1:-1])]
        if re.fullmatch(r'[A-Za-z_][A-Za-z0-9_]*', text):
            return text  # a variable
        return self.literal(text)

    def const(self, name, value):
        """A constant as an initializer (once) and its name."""
        if isinstance(value, str):
            if value not in self.values:
                return value
            value = self.values[value]
        name = name or self.fresh('c')
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(value), name))
        return name

    def node(self, op, inputs, outputs, **attrs):
        self.nodes.append(helper.make_node(op, inputs, outputs, **attrs))

    def value_input(self, v):
        """The graph name of an argument: a variable, a const value (made an initializer once), or a literal."""
        if isinstance(v, str):
            if v in self.values and v not in self.emitted:
                self.emitted.add(v)
                self.inits.append(numpy_helper.from_array(np.ascontiguousarray(self.values[v]), v))
            return v
        return self.const(None, v)

    def static(self, v):
        """The numpy value of a constant argument."""
        return self.values[v] if isinstance(v, str) and not isinstance(v, Text) else v

    def translate(self):
        text = open(os.path.join(self.folder, 'model.mil')).read()
        head = re.search(r'func main<\w+>\((.*?)\)\s*\{', text, re.S)
        params = split_top(head.group(1))
        body = text[head.end():]
        outputs = [o.strip() for o in re.search(r'\}\s*->\s*\(([^)]*)\);', body).group(1).split(',')]
        self.emitted = set()
        inputs = []
        for p in params:
            type_text, name = p.rsplit(' ', 1)
            dtype, shape = parse_type(type_text)
            self.shapes[name] = (dtype, shape)
            inputs.append({'name': name, 'type': dtype, 'shape': shape})
        for line in body.splitlines():
            line = line.strip()
            if not line or line.startswith('}'):
                continue
            m = re.fullmatch(r'(.+?) = (\w+)\((.*)\)\[name = .*\];', line)
            if not m:
                raise ValueError(f'cannot read: {line[:120]}')
            outs = []
            for o in split_top(m.group(1)):
                type_text, name = o.rsplit(' ', 1)
                outs.append((name, parse_type(type_text)))
            op, args_text = m.group(2), m.group(3)
            if op == 'const':
                self.values[outs[0][0]] = self.literal(re.search(r'val = (.*)\]$', line.rstrip(';')).group(1))
                self.shapes[outs[0][0]] = outs[0][1]
                continue
            args = {}
            for a in split_top(args_text):
                key, value = a.split('=', 1)
                args[key.strip()] = self.arg(value)
            for name, t in outs:
                self.shapes[name] = t
            self.emit(op, args, [name for name, _ in outs])
        graph_inputs = [helper.make_tensor_value_info(i['name'], DTYPES[i['type']][1], i['shape']) for i in inputs]
        graph_outputs = [helper.make_tensor_value_info(o, DTYPES[self.shapes[o][0]][1], self.shapes[o][1]) for o in outputs]
        graph = helper.make_graph(self.nodes, 'model', graph_inputs, graph_outputs, self.inits)
        return helper.make_model(graph, opset_imports=[helper.make_opsetid('', 17)]), inputs

    def emit(self, op, a, outs):
        out = outs[0]
        x = lambda key: self.value_input(a[key])
        if op == 'constexpr_affine_dequantize':
            codes, scale = self.static(a['quantized_data']), self.static(a['scale'])
            zero = self.static(a['zero_point'])
            if codes.dtype != np.int8 or int(self.static(a['axis'])) != 0 or np.any(zero != 0):
                raise ValueError('only int8 codes with one scale per row and zero offsets')
            self.quantized[out] = (codes, np.asarray(scale, dtype=np.float32).reshape(-1))
            self.values[out] = None  # never read densely: linear takes the codes
        elif op == 'constexpr_cast':
            half = self.value_input(a['source'])
            self.node('Cast', [half], [out], to=TensorProto.FLOAT)
        elif op == 'linear':
            w, K = a['weight'], self.shapes[a['x']][1][-1]
            product = self.fresh(out + '_mm')
            if isinstance(w, str) and w in self.quantized:
                codes, scale = self.quantized[w]
                q = self.const(self.fresh(w + '_q'), np.ascontiguousarray(codes.T))
                z = self.const(self.fresh(w + '_z'), np.zeros(codes.shape[0], dtype=np.int8))
                s = self.const(self.fresh(w + '_s'), scale)
                xq, xs, xz = self.fresh('xq'), self.fresh('xs'), self.fresh('xz')
                self.node('DynamicQuantizeLinear', [x('x')], [xq, xs, xz])
                i32, f32, sc = self.fresh('i'), self.fresh('f'), self.fresh('sc')
                self.node('MatMulInteger', [xq, q, xz, z], [i32])
                self.node('Cast', [i32], [f32], to=TensorProto.FLOAT)
                self.node('Mul', [s, xs], [sc])
                self.node('Mul', [f32, sc], [product])
            elif isinstance(w, str) and w in self.values and self.values[w] is not None:
                t = self.const(self.fresh(w + '_t'), np.ascontiguousarray(self.values[w].T))
                self.node('MatMul', [x('x'), t], [product])
            else:  # a run-time weight (e.g. fp16 cast at run time): transposed in the graph
                wt = self.fresh('wt')
                self.node('Transpose', [self.value_input(w)], [wt], perm=[1, 0])
                self.node('MatMul', [x('x'), wt], [product])
            if 'bias' in a:
                self.node('Add', [product, x('bias')], [out])
            else:
                self.node('Identity', [product], [out])
        elif op == 'matmul':
            left, right = x('x'), x('y')
            for key, name in (('transpose_x', 'left'), ('transpose_y', 'right')):
                if key in a and bool(self.static(a[key])):
                    rank = len(self.shapes[a['x' if name == 'left' else 'y']][1]) if isinstance(a['x' if name == 'left' else 'y'], str) else 2
                    perm = list(range(rank - 2)) + [rank - 1, rank - 2]
                    t = self.fresh('t')
                    self.node('Transpose', [left if name == 'left' else right], [t], perm=perm)
                    if name == 'left':
                        left = t
                    else:
                        right = t
            self.node('MatMul', [left, right], [out])
        elif op == 'conv':
            strides = [int(v) for v in self.static(a['strides'])]
            dil = [int(v) for v in self.static(a['dilations'])] if 'dilations' in a else [1] * len(strides)
            pads = [0] * (2 * len(strides))
            if self.static(a.get('pad_type', Text('valid'))) == 'custom':
                p = [int(v) for v in self.static(a['pad'])]  # begin, end per spatial axis
                pads = p[0::2] + p[1::2]
            inputs = [x('x'), x('weight')] + ([x('bias')] if 'bias' in a else [])
            self.node('Conv', inputs, [out], strides=strides, dilations=dil, pads=pads,
                      group=int(self.static(a.get('groups', np.array(1)))))
        elif op == 'layer_norm':
            axes = [int(v) for v in self.static(a['axes'])]
            if axes != [-1] and axes != [len(self.shapes[a['x']][1]) - 1]:
                raise ValueError('layer_norm over the last axis only')
            width = self.shapes[a['x']][1][-1]
            gamma = x('gamma') if 'gamma' in a else self.const(None, np.ones(width, dtype=np.float32))
            beta = x('beta') if 'beta' in a else self.const(None, np.zeros(width, dtype=np.float32))
            self.node('LayerNormalization', [x('x'), gamma, beta], [out], axis=-1,
                      epsilon=float(self.static(a.get('epsilon', np.array(1e-5)))))
        elif op == 'softmax':
            self.node('Softmax', [x('x')], [out], axis=int(self.static(a['axis'])))
        elif op in ('add', 'mul', 'minimum'):
            self.node({'add': 'Add', 'mul': 'Mul', 'minimum': 'Min'}[op], [x('x'), x('y')], [out])
        elif op == 'floor_div':
            # Lengths only (non-negative), where ONNX's truncating Div is the floor.
            self.node('Div', [x('x'), x('y')], [out])
        elif op in ('relu', 'sigmoid', 'identity'):
            self.node({'relu': 'Relu', 'sigmoid': 'Sigmoid', 'identity': 'Identity'}[op], [x('x')], [out])
        elif op == 'silu':
            s = self.fresh('sig')
            self.node('Sigmoid', [x('x')], [s])
            self.node('Mul', [x('x'), s], [out])
        elif op == 'transpose':
            self.node('Transpose', [x('x')], [out], perm=[int(v) for v in self.static(a['perm'])])
        elif op == 'reshape':
            shape = self.const(None, np.array(self.shapes[out][1], dtype=np.int64))
            self.node('Reshape', [x('x'), shape], [out])
        elif op == 'slice_by_index':
            begin = np.array(self.static(a['begin']), dtype=np.int64)
            end = np.array(self.static(a['end']), dtype=np.int64)
            if any(k in a for k in ('stride', 'begin_mask', 'end_mask', 'squeeze_mask')):
                raise ValueError('slice_by_index with strides or masks')
            axes = np.arange(len(begin), dtype=np.int64)
            self.node('Slice', [x('x'), self.const(None, begin), self.const(None, end), self.const(None, axes)], [out])
        elif op == 'concat':
            self.node('Concat', [self.value_input(v) for v in a['values']], [out], axis=int(self.static(a['axis'])))
        elif op == 'gather':
            self.node('Gather', [x('x'), x('indices')], [out], axis=int(self.static(a.get('axis', np.array(0)))))
        else:
            raise ValueError(f'no translation for {op}')


def main():
    if len(sys.argv) != 3:
        sys.exit('usage: mil_to_onnx.py MODEL.mlmodelc OUT.onnx')
    folder, out = sys.argv[1:]
    model, inputs = Model(folder).translate()
    onnx.save(model, out + '.tmp')
    os.replace(out + '.tmp', out)
    with open(out[:-len('.onnx')] + '.json' if out.endswith('.onnx') else out + '.json', 'w') as f:
        json.dump({'inputs': inputs}, f)
    print(f'wrote {out}', file=sys.stderr)


if __name__ == '__main__':
    main()
