#!/usr/bin/python3
"""Converts a selfie segmentation model from its TFLite flatbuffer into an ONNX model that
OpenCV's dnn module reads.

The flatbuffer is read by hand (no TFLite package is needed): only the tables and fields the
segmentation graph uses. The ONNX graph is laid out NCHW throughout: its input is the picture as
[1, 3, H, W] RGB floats in 0..1 and its output the person probability as [1, 1, H, W].

Usage: tflite_to_onnx.py MODEL.tflite OUT.onnx
"""

import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11


# ---------------------------------------------------------------------------------------------
# Flatbuffer reading

class Table:
    """One flatbuffer table: a position in the buffer and its vtable."""

    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vtable = pos - struct.unpack_from('<i', buf, pos)[0]
        self.vtable = vtable
        self.vtable_size = struct.unpack_from('<H', buf, vtable)[0]

    def _field(self, index):
        entry = 4 + 2 * index
        if entry >= self.vtable_size:
            return 0
        return struct.unpack_from('<H', self.buf, self.vtable + entry)[0]

    def scalar(self, index, fmt, default=0):
        offset = self._field(index)
        if not offset:
            return default
        return struct.unpack_from('<' + fmt, self.buf, self.pos + offset)[0]

    def _indirect(self, index):
        offset = self._field(index)
        if not offset:
            return None
        at = self.pos + offset
        return at + struct.unpack_from('<I', self.buf, at)[0]

    def table(self, index):
        at = self._indirect(index)
        return None if at is None else Table(self.buf, at)

    def string(self, index):
        at = self._indirect(index)
        if at is None:
            return None
        length = struct.unpack_from('<I', self.buf, at)[0]
        return bytes(self.buf[at + 4:at + 4 + length]).decode('utf-8')

    def _vector(self, index):
        at = self._indirect(index)
        if at is None:
            return 0, 0
        return at + 4, struct.unpack_from('<I', self.buf, at)[0]

    def scalars(self, index, fmt):
        start, length = self._vector(index)
        return list(struct.unpack_from('<%d%s' % (length, fmt), self.buf, start)) if length else []

    def bytes(self, index):
        start, length = self._vector(index)
        return bytes(self.buf[start:start + length])

    def tables(self, index):
        start, length = self._vector(index)
        result = []
        for i in range(length):
            at = start + 4 * i
            result.append(Table(self.buf, at + struct.unpack_from('<I', self.buf, at)[0]))
        return result


def root_table(buf):
    if len(buf) < 8 or buf[4:8] != b'TFL3':
        raise ValueError('not a TFLite model (no TFL3 identifier)')
    return Table(buf, struct.unpack_from('<I', buf, 0)[0])


# Builtin operator codes, tensor types and option enums of the TFLite schema that the graph uses.
OP_ADD, OP_AVERAGE_POOL_2D, OP_CONV_2D, OP_DEPTHWISE_CONV_2D, OP_DEQUANTIZE = 0, 1, 3, 4, 6
OP_LOGISTIC, OP_MUL, OP_RELU, OP_RESIZE_BILINEAR, OP_CUSTOM, OP_MEAN, OP_HARD_SWISH = 14, 18, 19, 23, 32, 40, 117
OP_NAMES = {OP_ADD: 'ADD', OP_AVERAGE_POOL_2D: 'AVERAGE_POOL_2D', OP_CONV_2D: 'CONV_2D',
            OP_DEPTHWISE_CONV_2D: 'DEPTHWISE_CONV_2D', OP_DEQUANTIZE: 'DEQUANTIZE', OP_LOGISTIC: 'LOGISTIC',
            OP_MUL: 'MUL', OP_RELU: 'RELU', OP_RESIZE_BILINEAR: 'RESIZE_BILINEAR', OP_CUSTOM: 'CUSTOM',
            OP_MEAN: "MEAN", OP_HARD_SWISH: "HARD_SWISH"}
TENSOR_TYPES = {0: np.float32, 1: np.float16, 2: np.int32}
PADDING_SAME, PADDING_VALID = 0, 1
ACT_NONE, ACT_RELU, ACT_RELU6 = 0, 1, 3


class Model:
    """The parts of a TFLite model the conversion needs, as plain Python values."""

    def __init__(self, buf):
        model = root_table(buf)
        buffers = [b.bytes(0) for b in model.tables(4)]
        self.codes = []
        for code in model.tables(1):
            builtin = max(code.scalar(0, 'b'), code.scalar(3, 'i'))
            self.codes.append((builtin, code.string(1)))
        subgraphs = model.tables(2)
        if len(subgraphs) != 1:
            raise ValueError('expected one subgraph, found %d' % len(subgraphs))
        graph = subgraphs[0]
        self.tensors = []
        for tensor in graph.tables(0):
            kind = tensor.scalar(1, 'b')
            if kind not in TENSOR_TYPES:
                raise ValueError('tensor %s has unsupported type %d' % (tensor.string(3), kind))
            shape = tensor.scalars(0, 'i')
            data = buffers[tensor.scalar(2, 'I')] if buffers else b''
            value = np.frombuffer(data, TENSOR_TYPES[kind]).reshape(shape) if data else None
            self.tensors.append({'name': tensor.string(3), 'shape': shape, 'value': value})
        self.inputs = graph.scalars(1, 'i')
        self.outputs = graph.scalars(2, 'i')
        self.operators = []
        for op in graph.tables(3):
            builtin, custom = self.codes[op.scalar(0, 'I')]
            self.operators.append({'builtin': builtin, 'custom': custom, 'inputs': op.scalars(1, 'i'),
                                   'outputs': op.scalars(2, 'i'), 'options': op.table(4),
                                   'custom_options': op.bytes(5)})


# ---------------------------------------------------------------------------------------------
# Conversion

def nhwc_to_nchw(value):
    """A constant operand of an elementwise operator, from TFLite's NHWC (broadcast from the
    right) to NCHW."""
    value = np.asarray(value, np.float32)
    value = value.reshape((1,) * (4 - value.ndim) + value.shape)
    return value.transpose(0, 3, 1, 2)


def same_pads(size, kernel, stride, dilation=1):
    """TFLite's SAME padding along one axis: (before, after); the odd pixel goes after."""
    out = (size + stride - 1) // stride
    total = max((out - 1) * stride + (kernel - 1) * dilation + 1 - size, 0)
    return total // 2, total - total // 2


class Converter:
    def __init__(self, model):
        self.model = model
        self.nodes = []
        self.initializers = []
        self.constants = {}  # tensor index -> float32 value (weights, dequantized or not)
        self.counter = 0

    def name(self, index):
        return 't%d' % index

    def fresh(self, hint):
        self.counter += 1
        return '%s_%d' % (hint, self.counter)

    def constant(self, value, hint, dtype=np.float32):
        name = self.fresh(hint)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(value, dtype), name))
        return name

    def const_value(self, index):
        if index in self.constants:
            return self.constants[index]
        value = self.model.tensors[index]['value']
        if value is None:
            raise ValueError('tensor %s is not a constant' % self.model.tensors[index]['name'])
        return value

    def shape(self, index):
        return self.model.tensors[index]['shape']

    def operand(self, index):
        """The ONNX name of an elementwise operand: an activation as is, a constant laid out NCHW."""
        if index in self.constants or self.model.tensors[index]['value'] is not None:
            return self.constant(nhwc_to_nchw(self.const_value(index)), 'c')
        return self.name(index)

    def node(self, kind, inputs, outputs, **attributes):
        self.nodes.append(helper.make_node(kind, inputs, outputs, **attributes))

    def activation(self, kind, source, target):
        if kind == ACT_NONE:
            self.node('Identity', [source], [target])
        elif kind == ACT_RELU:
            self.node('Relu', [source], [target])
        elif kind == ACT_RELU6:
            low = self.constant(np.array(0, np.float32), 'low')
            high = self.constant(np.array(6, np.float32), 'high')
            self.node('Clip', [source, low, high], [target])
        else:
            raise ValueError('unsupported fused activation %d' % kind)

    def with_activation(self, kind, out_index):
        """The name an operator writes to, so that its fused activation can follow."""
        if kind == ACT_NONE:
            return self.name(out_index), lambda: None
        raw = self.fresh('pre')
        return raw, lambda: self.activation(kind, raw, self.name(out_index))

    def convolution(self, op, depthwise):
        options = op['options']
        x, w, b = op['inputs'][:3]
        (out,) = op['outputs']
        weights = self.const_value(w).astype(np.float32)
        _, in_h, in_w, channels = self.shape(x)
        if depthwise:
            padding, stride_w, stride_h = options.scalar(0, 'b'), options.scalar(1, 'i'), options.scalar(2, 'i')
            multiplier, act = options.scalar(3, 'i'), options.scalar(4, 'b')
            dil_w, dil_h = options.scalar(5, 'i', 1), options.scalar(6, 'i', 1)
            # [1, kh, kw, C*M] -> [C*M, 1, kh, kw], one group per input channel.
            kernel = weights.transpose(3, 0, 1, 2)
            group = channels
            if kernel.shape[0] != channels * max(multiplier, 1):
                raise ValueError('depthwise weights do not match the input channels')
        else:
            padding, stride_w, stride_h = options.scalar(0, 'b'), options.scalar(1, 'i'), options.scalar(2, 'i')
            act = options.scalar(3, 'b')
            dil_w, dil_h = options.scalar(4, 'i', 1), options.scalar(5, 'i', 1)
            # [O, kh, kw, I] -> [O, I, kh, kw]
            kernel = weights.transpose(0, 3, 1, 2)
            group = 1
        kh, kw = kernel.shape[2], kernel.shape[3]
        if padding == PADDING_SAME:
            top, bottom = same_pads(in_h, kh, stride_h, dil_h)
            left, right = same_pads(in_w, kw, stride_w, dil_w)
        elif padding == PADDING_VALID:
            top = bottom = left = right = 0
        else:
            raise ValueError('unsupported padding %d' % padding)
        target, finish = self.with_activation(act, out)
        inputs = [self.name(x), self.constant(kernel, 'w')]
        if b >= 0:
            inputs.append(self.constant(self.const_value(b).astype(np.float32), 'b'))
        self.node('Conv', inputs, [target], kernel_shape=[kh, kw], strides=[stride_h, stride_w],
                  dilations=[dil_h, dil_w], pads=[top, left, bottom, right], group=group)
        finish()

    def transposed_convolution(self, op):
        # Inputs: the picture, weights [O, kh, kw, I], bias [O]; the options are the C struct
        # {padding, stride_width, stride_height} as three 32-bit integers.
        x, w, b = op['inputs']
        (out,) = op['outputs']
        params = op['custom_options']
        if len(params) < 12:
            raise ValueError('Convolution2DTransposeBias: options too short')
        _, stride_w, stride_h = struct.unpack_from('<3i', params, 0)
        kernel = self.const_value(w).astype(np.float32).transpose(3, 0, 1, 2)  # -> [I, O, kh, kw]
        kh, kw = kernel.shape[2], kernel.shape[3]
        _, in_h, in_w, _ = self.shape(x)
        _, out_h, out_w, _ = self.shape(out)
        # The graph's one use is a 2x2 kernel at stride 2: the output is exactly twice the input,
        # with no padding; anything else would need cropping that is not done here.
        if (kh, kw) != (stride_h, stride_w) or (out_h, out_w) != (in_h * stride_h, in_w * stride_w):
            raise ValueError('Convolution2DTransposeBias: only kernel == stride is supported')
        self.node('ConvTranspose',
                  [self.name(x), self.constant(kernel, 'w'), self.constant(self.const_value(b).astype(np.float32), 'b')],
                  [self.name(out)], kernel_shape=[kh, kw], strides=[stride_h, stride_w], pads=[0, 0, 0, 0])

    def elementwise(self, op, kind):
        a, b = op['inputs']
        (out,) = op['outputs']
        act = op['options'].scalar(0, 'b') if op['options'] is not None else ACT_NONE
        target, finish = self.with_activation(act, out)
        self.node(kind, [self.operand(a), self.operand(b)], [target])
        finish()

    def global_pool(self, op, x, out):
        _, in_h, in_w, _ = self.shape(x)
        _, out_h, out_w, _ = self.shape(out)
        if (out_h, out_w) != (1, 1):
            raise ValueError('only a global average is supported')
        self.node('GlobalAveragePool', [self.name(x)], [self.name(out)])

    def average_pool(self, op):
        options = op['options']
        (x,) = op['inputs'][:1]
        (out,) = op['outputs']
        _, in_h, in_w, _ = self.shape(x)
        filter_w, filter_h, act = options.scalar(3, 'i'), options.scalar(4, 'i'), options.scalar(5, 'b')
        if (filter_h, filter_w) != (in_h, in_w) or act != ACT_NONE:
            raise ValueError('only a global average pool is supported')
        self.global_pool(op, x, out)

    def mean(self, op):
        x, axes = op['inputs']
        (out,) = op['outputs']
        keep_dims = op['options'].scalar(0, 'b') if op['options'] is not None else 0
        if sorted(int(a) for a in self.const_value(axes).ravel()) != [1, 2] or not keep_dims:
            raise ValueError('only a mean over height and width, keeping them, is supported')
        self.global_pool(op, x, out)

    def resize(self, op):
        x, size = op['inputs']
        (out,) = op['outputs']
        align_corners, half_pixel = op['options'].scalar(2, 'b'), op['options'].scalar(3, 'b')
        mode = 'align_corners' if align_corners else 'half_pixel' if half_pixel else 'asymmetric'
        _, in_h, in_w, _ = self.shape(x)
        out_h, out_w = (int(v) for v in self.const_value(size).ravel())
        scales = np.array([1, 1, out_h / in_h, out_w / in_w], np.float32)
        roi = self.constant(np.zeros(0, np.float32), 'roi')
        self.node('Resize', [self.name(x), roi, self.constant(scales, 'scales')], [self.name(out)],
                  mode='linear', coordinate_transformation_mode=mode)

    def hard_swish(self, op):
        # x * relu6(x + 3) / 6, in operators every importer knows.
        (x,) = op['inputs']
        (out,) = op['outputs']
        gate = self.fresh('hsig')
        self.node('HardSigmoid', [self.name(x)], [gate], alpha=1.0 / 6.0, beta=0.5)
        self.node('Mul', [self.name(x), gate], [self.name(out)])

    def convert_operator(self, op):
        kind = op['builtin']
        (first_out,) = op['outputs'][:1]
        if kind == OP_DEQUANTIZE:
            self.constants[first_out] = self.const_value(op['inputs'][0]).astype(np.float32)
        elif kind == OP_CONV_2D:
            self.convolution(op, depthwise=False)
        elif kind == OP_DEPTHWISE_CONV_2D:
            self.convolution(op, depthwise=True)
        elif kind == OP_CUSTOM and op['custom'] == 'Convolution2DTransposeBias':
            self.transposed_convolution(op)
        elif kind == OP_ADD:
            self.elementwise(op, 'Add')
        elif kind == OP_MUL:
            self.elementwise(op, 'Mul')
        elif kind == OP_RELU:
            self.node('Relu', [self.name(op['inputs'][0])], [self.name(first_out)])
        elif kind == OP_LOGISTIC:
            self.node('Sigmoid', [self.name(op['inputs'][0])], [self.name(first_out)])
        elif kind == OP_HARD_SWISH:
            self.hard_swish(op)
        elif kind == OP_AVERAGE_POOL_2D:
            self.average_pool(op)
        elif kind == OP_MEAN:
            self.mean(op)
        elif kind == OP_RESIZE_BILINEAR:
            self.resize(op)
        else:
            raise ValueError('unsupported operator %s' % (op['custom'] or OP_NAMES.get(kind, kind)))

    def convert(self):
        model = self.model
        if len(model.inputs) != 1 or len(model.outputs) != 1:
            raise ValueError('expected one input and one output')
        for op in model.operators:
            self.convert_operator(op)
        (x,) = model.inputs
        (y,) = model.outputs
        _, height, width, channels = self.shape(x)
        _, out_h, out_w, out_c = self.shape(y)
        graph = helper.make_graph(
            self.nodes, 'person_segmentation',
            [helper.make_tensor_value_info(self.name(x), TensorProto.FLOAT, [1, channels, height, width])],
            [helper.make_tensor_value_info(self.name(y), TensorProto.FLOAT, [1, out_c, out_h, out_w])],
            self.initializers)
        result = helper.make_model(graph, opset_imports=[helper.make_opsetid('', OPSET)],
                                   producer_name='korveli tflite_to_onnx')
        onnx.checker.check_model(result)
        return result


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], 'rb') as source:
        model = Model(source.read())
    onnx.save(Converter(model).convert(), argv[2])
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
