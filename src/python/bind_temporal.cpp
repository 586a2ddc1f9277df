// The temporal decoders' classes: SlidingWindowDecoder, StreamingDecoder, SpaceTimeDecoder.
#include "python/binding.h"
#include "temporal/sliding_window.h"
#include "temporal/space_time_decoder.h"
#include "temporal/streaming.h"

namespace sylvix::py {

using core::fmt;

namespace {

using temporal::SlidingWindowDecoder;
using temporal::SpaceTimeDecoder;
using temporal::StreamingDecoder;
using STSelf = Instance<SpaceTimeDecoder>;
using SWSelf = Instance<SlidingWindowDecoder>;
using SRSelf = Instance<StreamingDecoder>;

// The space-time inputs: all three given, all None, or the mode's "together" message. The legacy
// mode's deprecation warning goes through the interpreter's warnings (a filter may raise it).
std::optional<temporal::SpaceTimeInputs> space_time_inputs(PyObject* types, PyObject* p_data, PyObject* p_meas,
                                                            const char* mixed, const char* warning) {
  // Each of the three space-time arguments adds 1 when it is neither None nor missing. For
  // example, passing check_types and p_data but leaving p_meas as None gives 2, which falls
  // through to the mixed-input error below.
  const int given = !is_none_or_missing(types) + !is_none_or_missing(p_data) + !is_none_or_missing(p_meas);
  // All three given: each array is converted under its own argument name, so a conversion error
  // names the offending argument.
  if (given == 3) {
    return temporal::SpaceTimeInputs{to_u8_vector(types, "check_types"), to_f64_vector(p_data, "p_data"),
                                     to_f64_vector(p_meas, "p_meas")};
  }
  // One or two given (given is 1 or 2) raises ValueError with the class's own "together" message
  // before any warning is issued.
  if (given != 0) raise(PyExc_ValueError, mixed);
  // All three absent selects legacy mode. PyErr_WarnEx returns a negative value when a warnings
  // filter turns the DeprecationWarning into an error; raise_current then propagates that pending
  // exception instead of building the decoder.
  if (PyErr_WarnEx(PyExc_DeprecationWarning, warning, 1) < 0) raise_current();
  // An empty optional tells the builder to construct the non-space-time decoder.
  return std::nullopt;
}

// A 1-D uint8 round: contiguity, then the length check of the native operation.
ArrayRef round_input(CallBorrows& borrows, PyObject* o, const char* argname) {
  // The borrow requires a uint8 array with exactly one dimension and stays owned by `borrows`
  // until the calling method returns, so spans taken from it remain valid for the native call.
  ArrayRef r = borrows.input(o, argname, DType::kU8, 1);
  // Only contiguity is checked here; a wrong round length is left for the temporal update or
  // decode to reject.
  require_contiguous(r, "Invalid syndrome: ");
  return r;
}

// Wraps the correction as a 1-D uint8 NumPy array whose length is the vector's size, moving the
// buffer in rather than copying element by element.
PyObject* correction(std::vector<uint8_t>&& out) {
  const auto n = static_cast<int64_t>(out.size());
  return to_numpy_u8(std::move(out), {n});
}

// ---- SlidingWindowDecoder -------------------------------------------------------------------

PyObject* sliding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Seven parameters, with only check_to_qubits required; each of the rest may be omitted or
    // passed as None.
    auto a = parse_tuple_args<7>("SlidingWindowDecoder",
                                 {"check_to_qubits", "n_qubits", "window_size", "decay_factor", "check_types", "p_data",
                                  "p_meas"},
                                 1, args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u32(a[1], "n_qubits");
    // A None or missing window_size becomes 10, and a None or missing decay_factor becomes 0.8,
    // matching the defaults in the class's text signature.
    const uint64_t window = is_none_or_missing(a[2]) ? 10 : to_u64(a[2], "window_size");
    const double decay = is_none_or_missing(a[3]) ? 0.8 : to_f64(a[3], "decay_factor");
    // Arguments 4 to 6 form the space-time triple; all three must be present or all absent.
    const auto st = space_time_inputs(a[4], a[5], a[6], temporal::kMsgSwMixed, temporal::kMsgSwLegacyWarning);
    // The built decoder becomes the new Python object's value; a build error is turned into a
    // Python exception through unwrap.
    return new_instance(type, unwrap(temporal::build_sliding_window(checks, n_qubits, window, decay, st)));
  });
}

PyObject* sliding_update(SWSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // round_syndrome is required (one required argument).
  auto a = parse_args<1>("SlidingWindowDecoder.update", {"round_syndrome"}, 1, args, nargs, kw);
  // update changes the accumulated window, so it takes exclusive access; decode and
  // detector_history take only shared access.
  ExclusiveAccess access(self.access);
  CallBorrows borrows;
  ArrayRef r = round_input(borrows, a[0], "round_syndrome");
  return correction(unwrap(temporal::sliding_window_update(self.value(), bytes_of(r))));
}

PyObject* sliding_decode(SWSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Zero required arguments, so a call with no argument, or with None, decodes the accumulated
  // window instead of a given vector.
  auto a = parse_args<1>("SlidingWindowDecoder.decode", {"syndrome"}, 0, args, nargs, kw);
  SharedAccess access(self.access);
  CallBorrows borrows;
  // The optional stays empty unless a syndrome was passed; an empty optional selects the
  // accumulated-window decode.
  std::optional<std::span<const uint8_t>> syndrome;
  // The span points into the borrowed array, which `borrows` keeps alive until the decode below
  // has returned.
  if (!is_none_or_missing(a[0])) syndrome = bytes_of(round_input(borrows, a[0], "syndrome"));
  return correction(unwrap(temporal::sliding_window_decode(self.value(), syndrome)));
}

PyObject* sliding_flush(SWSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // parse_args<0> rejects any positional or keyword argument.
  parse_args<0>("SlidingWindowDecoder.flush", {}, 0, args, nargs, kw);
  ExclusiveAccess access(self.access);
  // Flushing clears decoder state, so it needs the same exclusive access as update.
  temporal::sliding_window_flush(self.value());
  Py_RETURN_NONE;
}

PyObject* sliding_history(SWSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  parse_args<0>("SlidingWindowDecoder.detector_history", {}, 0, args, nargs, kw);
  SharedAccess access(self.access);
  // Each history entry becomes one Python bytes object in the returned list.
  return to_bytes_list(temporal::sliding_window_detector_history(self.value()));
}

PyObject* sw_window_size(const SlidingWindowDecoder& d) { return PyLong_FromUnsignedLongLong(d.window_size); }
PyObject* sw_current_round(const SlidingWindowDecoder& d) { return PyLong_FromUnsignedLongLong(d.current_round); }
// Reports the first per-round decay factor, or 1.0 when the decoder holds no factors.
PyObject* sw_decay(const SlidingWindowDecoder& d) {
  return PyFloat_FromDouble(d.decay_factors.empty() ? 1.0 : d.decay_factors[0]);
}
// True exactly when the decoder was built with a space-time configuration.
PyObject* sw_is_space_time(const SlidingWindowDecoder& d) { return PyBool_FromLong(d.space_time.has_value()); }

// Each docstring starts with "name(...)\n--\n\n", the CPython text-signature form that
// inspect.signature reads. The all-null entry ends the table.
PyMethodDef kSlidingMethods[] = {
    {"update", SYLVIX_FASTCALL((method<SlidingWindowDecoder, sliding_update>)), kFast,
     "update($self, round_syndrome)\n--\n\n"},
    {"decode", SYLVIX_FASTCALL((method<SlidingWindowDecoder, sliding_decode>)), kFast,
     "decode($self, syndrome=None)\n--\n\n"
     "Decode a syndrome. With an explicit `syndrome` this is a one-shot decode\n"
     "of that vector; with no argument it finalizes the current accumulated\n"
     "decay-weighted window (`update()` per round, then `decode()`).\n\n"
     "**Warning:** This is **not** a space-time temporal decoder. The\n"
     "accumulated window is a decay-weighted OR-like sum, not an XOR-based\n"
     "detector-difference graph."},
    {"flush", SYLVIX_FASTCALL((method<SlidingWindowDecoder, sliding_flush>)), kFast, "flush($self)\n--\n\n"},
    {"detector_history", SYLVIX_FASTCALL((method<SlidingWindowDecoder, sliding_history>)), kFast,
     "detector_history($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Every entry has a null setter, so these attributes are read-only from Python.
PyGetSetDef kSlidingGetset[] = {
    {"n_qubits", getter<SlidingWindowDecoder, n_qubits_of<SlidingWindowDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<SlidingWindowDecoder, n_checks_of<SlidingWindowDecoder>>, nullptr, nullptr, nullptr},
    {"window_size", getter<SlidingWindowDecoder, sw_window_size>, nullptr, nullptr, nullptr},
    {"current_round", getter<SlidingWindowDecoder, sw_current_round>, nullptr, nullptr, nullptr},
    {"decay_factor", getter<SlidingWindowDecoder, sw_decay>, nullptr, nullptr, nullptr},
    {"is_space_time", getter<SlidingWindowDecoder, sw_is_space_time>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the SlidingWindowDecoder type from its qualified name, text signature, constructor,
// method table and getter table.
PyObject* make_sliding(PyObject* module) {
  return make_class<SlidingWindowDecoder>(
      module, {"sylvix_decoder_v3.SlidingWindowDecoder",
               "SlidingWindowDecoder(check_to_qubits, n_qubits=None, window_size=10, decay_factor=0.8, "
               "check_types=None, p_data=None, p_meas=None)\n--\n\n",
               sliding_new, kSlidingMethods, kSlidingGetset});
}

// ---- StreamingDecoder -----------------------------------------------------------------------

PyObject* streaming_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Six parameters, with only check_to_qubits required.
    auto a = parse_tuple_args<6>("StreamingDecoder",
                                 {"check_to_qubits", "n_qubits", "history_size", "check_types", "p_data", "p_meas"}, 1,
                                 args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    const auto n_qubits = to_optional_u32(a[1], "n_qubits");
    // A None or missing history_size becomes 10, even though the class signature shows
    // history_size=None.
    const uint64_t history = is_none_or_missing(a[2]) ? 10 : to_u64(a[2], "history_size");
    // This class uses the streaming-specific mixed-input and legacy-warning messages.
    const auto st = space_time_inputs(a[3], a[4], a[5], temporal::kMsgStreamMixed, temporal::kMsgStreamLegacyWarning);
    return new_instance(type, unwrap(temporal::build_streaming(checks, n_qubits, history, st)));
  });
}

PyObject* streaming_update(SRSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("StreamingDecoder.update", {"round_syndrome"}, 1, args, nargs, kw);
  // update changes the round history, so it takes exclusive access.
  ExclusiveAccess access(self.access);
  CallBorrows borrows;
  ArrayRef r = round_input(borrows, a[0], "round_syndrome");
  return correction(unwrap(temporal::streaming_update(self.value(), bytes_of(r))));
}

PyObject* streaming_decode(SRSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Unlike SlidingWindowDecoder.decode, the syndrome is required here; there is no
  // accumulated-window form.
  auto a = parse_args<1>("StreamingDecoder.decode", {"syndrome"}, 1, args, nargs, kw);
  // Shared access: decode reads the decoder without changing it, so several decodes may run
  // alongside each other.
  SharedAccess access(self.access);
  CallBorrows borrows;
  ArrayRef r = round_input(borrows, a[0], "syndrome");
  return correction(unwrap(temporal::streaming_decode(self.value(), bytes_of(r))));
}

PyObject* streaming_decode_rounds(SRSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("StreamingDecoder.decode_rounds", {"rounds"}, 1, args, nargs, kw);
  // Exclusive access is taken even though the call returns a correction, because a batch decode
  // replaces the stream state, as decode_rounds' docstring describes.
  ExclusiveAccess access(self.access);
  StreamingDecoder& dec = self.value();
  CallBorrows borrows;
  // The rounds array must be 2-D uint8, with shape (n_rounds, n_checks).
  ArrayRef r = borrows.input(a[0], "rounds", DType::kU8, 2);
  // Width must equal n_checks. For example, with 8 checks, an array of shape (5, 7) raises
  // ValueError, and (5, 8) decodes 5 rounds.
  if (static_cast<uint64_t>(r.shape[1]) != dec.n_checks) {
    raise(PyExc_ValueError, fmt(temporal::kMsgStreamRoundsShape, dec.n_checks, r.shape_list()));
  }
  // Contiguity is checked after the shape, so a wrongly shaped array reports its shape and not its
  // layout.
  require_contiguous(r, "Invalid rounds array (must be C-contiguous): ");
  std::vector<uint8_t> out;
  {
    // The interpreter lock is released only for the native decode. Exclusive access and the array
    // borrow were taken before and outlive this block, so neither the decoder nor the input can be
    // changed meanwhile.
    ReleaseGil nogil;
    // shape[0] is the round count; an array with zero rows passes 0.
    out = temporal::streaming_decode_rounds(dec, r.ptr<const uint8_t>(), static_cast<size_t>(r.shape[0]));
  }
  // The correction is returned as a 1-D array, like the single-round methods.
  return correction(std::move(out));
}

PyObject* streaming_flush(SRSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  parse_args<0>("StreamingDecoder.flush", {}, 0, args, nargs, kw);
  // flush clears the stream state, so it needs exclusive access.
  ExclusiveAccess access(self.access);
  temporal::streaming_flush(self.value());
  Py_RETURN_NONE;
}

PyObject* streaming_history(SRSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  parse_args<0>("StreamingDecoder.detector_history", {}, 0, args, nargs, kw);
  SharedAccess access(self.access);
  // The history is returned as a list of bytes objects, as in SlidingWindowDecoder.
  return to_bytes_list(temporal::streaming_detector_history(self.value()));
}

// True exactly when the decoder was built with a space-time configuration.
PyObject* sr_is_space_time(const StreamingDecoder& d) { return PyBool_FromLong(d.space_time.has_value()); }

// Same table layout as SlidingWindowDecoder. decode_rounds is the only method here that releases
// the interpreter lock.
PyMethodDef kStreamingMethods[] = {
    {"update", SYLVIX_FASTCALL((method<StreamingDecoder, streaming_update>)), kFast,
     "update($self, round_syndrome)\n--\n\n"},
    {"decode", SYLVIX_FASTCALL((method<StreamingDecoder, streaming_decode>)), kFast, "decode($self, syndrome)\n--\n\n"},
    {"decode_rounds", SYLVIX_FASTCALL((method<StreamingDecoder, streaming_decode_rounds>)), kFast,
     "decode_rounds($self, rounds)\n--\n\n"
     "B4-00: decode a whole `(n_rounds, n_checks)` stream with ONE decode \xE2\x80\x94\n"
     "`O(T + W)` instead of `O(T\xC2\xB7W)` for `T` `update()` calls (each update\n"
     "re-decodes the whole window). Equivalent to `flush()` + ingesting all\n"
     "rounds + one final decode; bit-identical to the last `update` of the\n"
     "same sequence. Prefer this over looping `update` whenever the full\n"
     "round stream is known up front (offline/batch/simulation)."},
    {"flush", SYLVIX_FASTCALL((method<StreamingDecoder, streaming_flush>)), kFast, "flush($self)\n--\n\n"},
    {"detector_history", SYLVIX_FASTCALL((method<StreamingDecoder, streaming_history>)), kFast,
     "detector_history($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only getters; unlike SlidingWindowDecoder, there are no window, round or decay attributes.
PyGetSetDef kStreamingGetset[] = {
    {"n_qubits", getter<StreamingDecoder, n_qubits_of<StreamingDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<StreamingDecoder, n_checks_of<StreamingDecoder>>, nullptr, nullptr, nullptr},
    {"is_space_time", getter<StreamingDecoder, sr_is_space_time>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the StreamingDecoder type from its qualified name, signature, constructor, methods and
// getters.
PyObject* make_streaming(PyObject* module) {
  return make_class<StreamingDecoder>(
      module, {"sylvix_decoder_v3.StreamingDecoder",
               "StreamingDecoder(check_to_qubits, n_qubits=None, history_size=None, check_types=None, p_data=None, "
               "p_meas=None)\n--\n\n",
               streaming_new, kStreamingMethods, kStreamingGetset});
}

// ---- SpaceTimeDecoder ---------------------------------------------------------------------------

PyObject* space_time_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Five of the six parameters are required; only n_qubits may be omitted or None.
    auto a = parse_tuple_args<6>("SpaceTimeDecoder",
                                 {"check_to_qubits", "check_types", "n_rounds", "p_data", "p_meas", "n_qubits"}, 5,
                                 args, kwargs);
    const core::CheckList checks = to_check_list(a[0], "check_to_qubits");
    // Unlike the other two classes, check_types, p_data and p_meas are always required and
    // converted, so there is no legacy mode and no deprecation warning.
    const std::vector<uint8_t> types = to_u8_vector(a[1], "check_types");
    const uint64_t n_rounds = to_u64(a[2], "n_rounds");
    const std::vector<double> p_data = to_f64_vector(a[3], "p_data");
    const std::vector<double> p_meas = to_f64_vector(a[4], "p_meas");
    const auto n_qubits = to_optional_u32(a[5], "n_qubits");
    // n_rounds fixes the window depth that decode_histories later checks against.
    return new_instance(type, unwrap(temporal::build_space_time(checks, types, n_rounds, p_data, p_meas, n_qubits)));
  });
}

PyObject* space_time_update(STSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("SpaceTimeDecoder.update", {"round_syndrome"}, 1, args, nargs, kw);
  // update appends a round to the buffer, so it takes exclusive access.
  ExclusiveAccess access(self.access);
  SpaceTimeDecoder& dec = self.value();
  CallBorrows borrows;
  // syndrome_input checks the round against dec.n_checks and raises ValueError with
  // kMsgStRoundLength on a length mismatch.
  ArrayRef round = syndrome_input(borrows, a[0], "round_syndrome", dec.n_checks, "Invalid syndrome: ",
                                  temporal::kMsgStRoundLength);
  // Only the error side of the update result matters; on success the method returns None.
  unwrap(temporal::space_time_update(dec, bytes_of(round)));
  Py_RETURN_NONE;
}

PyObject* space_time_decode_history(STSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  parse_args<0>("SpaceTimeDecoder.decode_history", {}, 0, args, nargs, kw);
  // Shared access: decoding the buffer does not change the buffered rounds.
  SharedAccess access(self.access);
  const SpaceTimeDecoder& dec = self.value();
  // The output always has n_qubits entries, including when nothing is buffered.
  return to_numpy_u8(temporal::space_time_decode_history(dec), {static_cast<int64_t>(dec.n_qubits)});
}

PyObject* space_time_reset(STSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  parse_args<0>("SpaceTimeDecoder.reset", {}, 0, args, nargs, kw);
  // reset discards buffered rounds, so it needs exclusive access.
  ExclusiveAccess access(self.access);
  temporal::space_time_reset(self.value());
  Py_RETURN_NONE;
}

PyObject* space_time_decode_histories(STSelf& self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  auto a = parse_args<1>("SpaceTimeDecoder.decode_histories", {"histories"}, 1, args, nargs, kw);
  // Shared access only: the batch decode leaves the buffered window untouched, so it can run
  // alongside decode_history.
  SharedAccess access(self.access);
  const SpaceTimeDecoder& dec = self.value();
  CallBorrows borrows;
  // Must be a 3-D uint8 array laid out as (shots, n_rounds, n_checks).
  ArrayRef h = borrows.input(a[0], "histories", DType::kU8, 3);
  require_contiguous(h, "Invalid histories: ");
  // Both inner dimensions are fixed by the decoder. For example, with n_rounds 4 and n_checks 6,
  // an array of shape (10, 4, 6) decodes 10 shots, and (10, 3, 6) raises ValueError.
  if (static_cast<uint64_t>(h.shape[1]) != dec.n_rounds || static_cast<uint64_t>(h.shape[2]) != dec.n_checks) {
    raise(PyExc_ValueError, fmt(temporal::kMsgStHistoriesShape, dec.n_rounds, dec.n_checks, h.shape_list()));
  }
  // The shot count is read from the first dimension and sizes the 2-D result below.
  const auto shots = static_cast<size_t>(h.shape[0]);
  std::vector<uint8_t> out;
  {
    // The lock is released while shared access and the array borrow stay held for the whole
    // parallel decode.
    ReleaseGil nogil;
    out = temporal::space_time_decode_histories(dec, h.ptr<const uint8_t>(), shots);
  }
  // The result is 2-D, (shots, n_qubits), with row i being the correction for shot i.
  return to_numpy_u8(std::move(out), {static_cast<int64_t>(shots), static_cast<int64_t>(dec.n_qubits)});
}

PyObject* st_n_rounds(const SpaceTimeDecoder& d) { return PyLong_FromUnsignedLongLong(d.n_rounds); }
PyObject* st_buffered(const SpaceTimeDecoder& d) { return PyLong_FromUnsignedLongLong(d.buffered); }
// The fallback counter is read with load() through a pointer, which lets it change while decodes
// hold the decoder only as const.
PyObject* st_fallback_count(const SpaceTimeDecoder& d) { return PyLong_FromUnsignedLongLong(d.fallback_count->load()); }
// Reports whether the most recent decode needed the fallback path, read the same way as
// fallback_count.
PyObject* st_last_fallback(const SpaceTimeDecoder& d) { return PyBool_FromLong(d.last_decode_used_fallback->load()); }

// update returns None, and the decode methods return NumPy arrays sized by n_qubits.
PyMethodDef kSpaceTimeMethods[] = {
    {"update", SYLVIX_FASTCALL((method<SpaceTimeDecoder, space_time_update>)), kFast,
     "update($self, round_syndrome)\n--\n\n"
     "Ingest one raw syndrome round. Raises `ValueError` on a length\nmismatch rather than panicking."},
    {"decode_history", SYLVIX_FASTCALL((method<SpaceTimeDecoder, space_time_decode_history>)), kFast,
     "decode_history($self)\n--\n\n"
     "Decode the currently-buffered rounds (XOR-differenced 3D matching,\n"
     "UF-fallback on the final round if the result is not\n"
     "syndrome-faithful). Returns an all-zero correction if no rounds have\n"
     "been buffered yet."},
    {"reset", SYLVIX_FASTCALL((method<SpaceTimeDecoder, space_time_reset>)), kFast,
     "reset($self)\n--\n\n"
     "Discard all buffered rounds, resetting to a fresh (empty) window."},
    {"decode_histories", SYLVIX_FASTCALL((method<SpaceTimeDecoder, space_time_decode_histories>)), kFast,
     "decode_histories($self, histories)\n--\n\n"
     "Decode many shots at once: `histories` is a C-contiguous uint8 array of shape\n"
     "(shots, n_rounds, n_checks), each shot its raw rounds oldest first. Returns\n"
     "(shots, n_qubits) corrections, row i equal to reset(), n_rounds update() calls\n"
     "and decode_history() on that shot. Shots run in parallel without the\n"
     "interpreter lock; the buffered window is left as it is; fallbacks are counted."},
    {nullptr, nullptr, 0, nullptr},
};

// n_rounds_buffered is the current fill of the window, while n_rounds is its fixed depth.
PyGetSetDef kSpaceTimeGetset[] = {
    {"n_qubits", getter<SpaceTimeDecoder, n_qubits_of<SpaceTimeDecoder>>, nullptr, nullptr, nullptr},
    {"n_checks", getter<SpaceTimeDecoder, n_checks_of<SpaceTimeDecoder>>, nullptr, nullptr, nullptr},
    {"n_rounds", getter<SpaceTimeDecoder, st_n_rounds>, nullptr, nullptr, nullptr},
    {"n_rounds_buffered", getter<SpaceTimeDecoder, st_buffered>, nullptr, nullptr, nullptr},
    {"fallback_count", getter<SpaceTimeDecoder, st_fallback_count>, nullptr, nullptr, nullptr},
    {"last_decode_used_fallback", getter<SpaceTimeDecoder, st_last_fallback>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Builds the SpaceTimeDecoder type; its docstring is the only class-level description in this
// file.
PyObject* make_space_time(PyObject* module) {
  return make_class<SpaceTimeDecoder>(
      module,
      {"sylvix_decoder_v3.SpaceTimeDecoder",
       "SpaceTimeDecoder(check_to_qubits, check_types, n_rounds, p_data, p_meas, n_qubits=None)\n--\n\n"
       "Fault-tolerant temporal decoding of repeated syndrome rounds. Detectors are the XOR\n"
       "of consecutive rounds; they are matched on a 3D (space x time) graph whose space\n"
       "edges stand for data errors (weighted from `p_data`) and time edges for measurement\n"
       "errors (weighted from `p_meas`), one lattice per check type (0 and 1). Unlike the\n"
       "OR-accumulation of `SlidingWindowDecoder` and `StreamingDecoder`, which is not\n"
       "fault-tolerant, a measurement error here is told apart from a data error.",
       space_time_new, kSpaceTimeMethods, kSpaceTimeGetset});
}

}  // namespace

// Each entry has a name, no module-level function, and a factory that builds the class from the
// module.
void registrations_temporal(std::vector<Registration>& out) {
  out.push_back({"SlidingWindowDecoder", nullptr, make_sliding});
  out.push_back({"StreamingDecoder", nullptr, make_streaming});
  out.push_back({"SpaceTimeDecoder", nullptr, make_space_time});
}

}  // namespace sylvix::py
