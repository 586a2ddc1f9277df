# Typed signatures for the generated stubs (the functions' text signatures carry no types).
^sylvix_decoder_v3\.py_check_to_edges$:
    \from collections.abc import Sequence
    def py_check_to_edges(check_to_qubits: Sequence[Sequence[int]]) -> list[tuple[int, int]]:
        \doc

^sylvix_decoder_v3\.py_generate_parity_check_matrix$:
    \from collections.abc import Sequence
    \import numpy
    \import numpy.typing
    def py_generate_parity_check_matrix(check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.py_generate_(ring|surface|toy|repetition|triangular_color)_code(_4_8_8)?_checks$:
    def py_generate_\1_code\2_checks(distance: int) -> tuple[list[list[int]], int]:
        \doc

^sylvix_decoder_v3\.py_generate_space_time_surface_code_checks$:
    def py_generate_space_time_surface_code_checks(distance: int, rounds: int) -> tuple[list[list[int]], int]:
        \doc

^sylvix_decoder_v3\.py_generate_biconnected_qldpc_checks$:
    def py_generate_biconnected_qldpc_checks(n_qubits: int, degree: int) -> tuple[list[list[int]], int]:
        \doc

^sylvix_decoder_v3\.py_compute_detector_differences$:
    \from collections.abc import Sequence
    def py_compute_detector_differences(history: Sequence[bytes | bytearray | Sequence[int]]) -> list[bytes]:
        \doc

^sylvix_decoder_v3\.py_estimate_distance$:
    \from collections.abc import Sequence
    def py_estimate_distance(check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None) -> int:
        \doc

^sylvix_decoder_v3\.syndrome_buffer_geometry$:
    \import numpy
    \import numpy.typing
    def syndrome_buffer_geometry(arr: numpy.typing.NDArray[numpy.uint8]) -> dict[str, bool | int]:
        \doc

^sylvix_decoder_v3\.aligned_syndrome_buffer$:
    \import numpy
    \import numpy.typing
    def aligned_syndrome_buffer(shots: int, n_checks: int) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.start_metrics_server$:
    def start_metrics_server(addr: str = "127.0.0.1:9090") -> None:
        \doc

^sylvix_decoder_v3\.get_latency_quantiles$:
    def get_latency_quantiles() -> tuple[float, float, float] | None:
        \doc

^sylvix_decoder_v3\.run_mcp_server$:
    def run_mcp_server() -> None:
        \doc

^sylvix_decoder_v3\.__prefix__$:
    __version__: str

# ---- Matching classes (before the shared member patterns below) ----
^sylvix_decoder_v3\.BlossomDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None, edge_weights: Sequence[float] | None) -> None: ...

^sylvix_decoder_v3\.SparseBlossomDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, edge_weights: Sequence[float] | None = None) -> None: ...

^sylvix_decoder_v3\.BlossomDecoder\.set_edge_weights$:
    \from collections.abc import Sequence
    def set_edge_weights(self, weights: Sequence[float]) -> None:
        \doc

^sylvix_decoder_v3\.BlossomDecoder\.batch_decode_weighted$:
    def batch_decode_weighted(self, syndromes: numpy.typing.NDArray[numpy.uint8], weights: numpy.typing.NDArray[numpy.float64]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.BlossomDecoder\.edges$:
    @property
    def edges(self) -> list[tuple[int, int]]: ...

^sylvix_decoder_v3\.BlossomDecoder\.edge_weights$:
    @property
    def edge_weights(self) -> list[float]: ...

^sylvix_decoder_v3\.SparseBlossomDecoder\.decode_with_weights$:
    \from collections.abc import Sequence
    def decode_with_weights(self, syndrome: numpy.typing.NDArray[numpy.uint8], weights: Sequence[tuple[int, float]]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.SparseBlossomDecoder\.set_weight_scale$:
    def set_weight_scale(self, scale: float) -> None:
        \doc

^sylvix_decoder_v3\.SparseBlossomDecoder\.weight_scale$:
    @property
    def weight_scale(self) -> float: ...

^sylvix_decoder_v3\.SparseBlossomDecoder\.k_nearest_via_radix$:
    \from collections.abc import Sequence
    def k_nearest_via_radix(self, defects: Sequence[int], k: int) -> list[tuple[int, int, int, int]]:
        \doc

^sylvix_decoder_v3\.SparseBlossomDecoder\.(decode_count|fallback_count)$:
    @property
    def \1(self) -> int:
        \doc

# ---- BP-OSD ----
^sylvix_decoder_v3\.BPOSDDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None, error_rate: float, bp_method: str | None = None, osd_order: int | None = None) -> None: ...

^sylvix_decoder_v3\.BPOSDDecoder\.decode_timed$:
    def decode_timed(self, syndrome: numpy.typing.NDArray[numpy.uint8], max_latency_ms: float) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.BPOSDDecoder\.bp_decode$:
    def bp_decode(self, syndrome: numpy.typing.NDArray[numpy.uint8], max_iterations: int) -> numpy.typing.NDArray[numpy.float64]:
        \doc

# ---- Ambiguity clusters ----
^sylvix_decoder_v3\.AmbiguityClusterDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, error_rate: float = 0.05, ambig_threshold: float = 0.5, max_cluster_size: int = 12) -> None: ...

# ---- Lookup table ----
^sylvix_decoder_v3\.LookupTableDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None) -> None: ...

^sylvix_decoder_v3\.LookupTableDecoder\.build_table$:
    def build_table(self, max_entries: int) -> None:
        \doc

^sylvix_decoder_v3\.LookupTableDecoder\.table_size$:
    @property
    def table_size(self) -> int: ...

# ---- Composite ----
^sylvix_decoder_v3\.HybridCascadeDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, edge_weights: Sequence[float] | None = None, max_accept_weight: int | None = None, escalation: str | None = None, error_rate: float | None = None) -> None: ...

^sylvix_decoder_v3\.HybridCascadeDecoder\.decode_timed$:
    def decode_timed(self, syndrome: numpy.typing.NDArray[numpy.uint8], max_latency_ms: float) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.HybridCascadeDecoder\.batch_decode_timed$:
    def batch_decode_timed(self, syndromes: numpy.typing.NDArray[numpy.uint8], max_latency_ms: float) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.HybridCascadeDecoder\.(prefilter_hits|escalations)$:
    @property
    def \1(self) -> int: ...

^sylvix_decoder_v3\.HybridCascadeDecoder\.(prefilter_hit_rate|prefilter_wall_us|escalation_wall_us)$:
    @property
    def \1(self) -> float:
        \doc

^sylvix_decoder_v3\.AutoDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, distance: int = 5, noise_rate: float = 0.01, batch_size: int = 1, is_qldpc: bool = False) -> None: ...

^sylvix_decoder_v3\.AutoDecoder\.batch_decode_strided$:
    def batch_decode_strided(self, syndromes: numpy.typing.NDArray[numpy.uint8], stride: int | None = None, require_alignment: bool = False) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.AutoDecoder\.backend_name$:
    @property
    def backend_name(self) -> str: ...

^sylvix_decoder_v3\.TwoStageDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], check_types: Sequence[int], n_qubits: int | None = None, x_decoder: str | None = "blossom", z_decoder: str | None = "blossom") -> None: ...

# ---- Observables of a detector error model ----
^sylvix_decoder_v3\.ObservableDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int, weights: Sequence[float], observables: Sequence[Sequence[int]], decoder: str = "auto", osd_order: int = 0) -> None: ...

^sylvix_decoder_v3\.ObservableDecoder\.decode_shots_bit_packed$:
    def decode_shots_bit_packed(self, bit_packed_detection_event_data: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.ObservableDecoder\.(n_detectors|n_observables)$:
    @property
    def \1(self) -> int: ...

^sylvix_decoder_v3\.ObservableDecoder\.backend_name$:
    @property
    def backend_name(self) -> str: ...

# ---- Temporal ----
^sylvix_decoder_v3\.SpaceTimeDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], check_types: Sequence[int], n_rounds: int, p_data: Sequence[float], p_meas: Sequence[float], n_qubits: int | None = None) -> None: ...

^sylvix_decoder_v3\.SlidingWindowDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, window_size: int = 10, decay_factor: float = 0.8, check_types: Sequence[int] | None = None, p_data: Sequence[float] | None = None, p_meas: Sequence[float] | None = None) -> None: ...

^sylvix_decoder_v3\.StreamingDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, history_size: int | None = None, check_types: Sequence[int] | None = None, p_data: Sequence[float] | None = None, p_meas: Sequence[float] | None = None) -> None: ...

^sylvix_decoder_v3\.(SlidingWindowDecoder|StreamingDecoder)\.update$:
    def update(self, round_syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.SlidingWindowDecoder\.decode$:
    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8] | None = None) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.StreamingDecoder\.decode_rounds$:
    def decode_rounds(self, rounds: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.(SlidingWindowDecoder|StreamingDecoder)\.flush$:
    def flush(self) -> None:
        \doc

^sylvix_decoder_v3\.(SlidingWindowDecoder|StreamingDecoder)\.detector_history$:
    def detector_history(self) -> list[bytes]:
        \doc

^sylvix_decoder_v3\.SlidingWindowDecoder\.(window_size|current_round)$:
    @property
    def \1(self) -> int: ...

^sylvix_decoder_v3\.SlidingWindowDecoder\.decay_factor$:
    @property
    def decay_factor(self) -> float: ...

^sylvix_decoder_v3\.(SlidingWindowDecoder|StreamingDecoder)\.is_space_time$:
    @property
    def is_space_time(self) -> bool: ...

^sylvix_decoder_v3\.SpaceTimeDecoder\.update$:
    def update(self, round_syndrome: numpy.typing.NDArray[numpy.uint8]) -> None:
        \doc

^sylvix_decoder_v3\.SpaceTimeDecoder\.decode_history$:
    def decode_history(self) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.SpaceTimeDecoder\.reset$:
    def reset(self) -> None:
        \doc

^sylvix_decoder_v3\.SpaceTimeDecoder\.decode_histories$:
    def decode_histories(self, histories: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.SpaceTimeDecoder\.(n_rounds|n_rounds_buffered|fallback_count)$:
    @property
    def \1(self) -> int: ...

^sylvix_decoder_v3\.SpaceTimeDecoder\.last_decode_used_fallback$:
    @property
    def last_decode_used_fallback(self) -> bool: ...

# ---- Neural ----
^sylvix_decoder_v3\.DetectorGraph\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], syndrome: Sequence[int], check_positions: Sequence[tuple[float, float]] | None = None, check_types: Sequence[int] | None = None, base_weights: Sequence[float] | None = None, n_qubits: int | None = None) -> None: ...

^sylvix_decoder_v3\.DetectorGraph\.update_syndrome$:
    \from collections.abc import Sequence
    def update_syndrome(self, syndrome: Sequence[int]) -> None:
        \doc

^sylvix_decoder_v3\.DetectorGraph\.from_check_to_qubits_enriched$:
    \from collections.abc import Sequence
    @staticmethod
    def from_check_to_qubits_enriched(check_to_qubits: Sequence[Sequence[int]], syndrome: Sequence[int], check_positions: Sequence[tuple[float, float]] | None = None, check_types: Sequence[int] | None = None, base_weights: Sequence[float] | None = None, n_qubits: int | None = None, llr_priors: Sequence[float] | None = None) -> DetectorGraph:
        \doc

^sylvix_decoder_v3\.DetectorGraph\.enrich_features$:
    \from collections.abc import Sequence
    def enrich_features(self, llr_priors: Sequence[float] | None) -> None:
        \doc

^sylvix_decoder_v3\.DetectorGraph\.(node_feature_dim|edge_feature_dim|node_feature_dim_v2)$:
    @staticmethod
    def \1() -> int:
        \doc

^sylvix_decoder_v3\.DetectorGraph\.(n_nodes|n_edges)$:
    @property
    def \1(self) -> int: ...

^sylvix_decoder_v3\.DetectorGraph\.(node_features|edge_features)$:
    @property
    def \1(self) -> list[list[float]]: ...

^sylvix_decoder_v3\.DetectorGraph\.(edge_src|edge_dst|edge_qubit_id)$:
    @property
    def \1(self) -> list[int]: ...

^sylvix_decoder_v3\.GNNPredecoder\.__prefix__$:
    def __init__(self, node_feat_dim: int, edge_feat_dim: int, hidden_size: int, n_layers: int) -> None: ...

^sylvix_decoder_v3\.GNNPredecoder\.forward$:
    def forward(self, graph: DetectorGraph) -> list[float]:
        \doc

^sylvix_decoder_v3\.GNNPredecoder\.predict_with_node_probs$:
    def predict_with_node_probs(self, graph: DetectorGraph) -> tuple[list[float], list[float]]:
        \doc

^sylvix_decoder_v3\.GNNPredecoder\.train$:
    \from collections.abc import Sequence
    def train(self, graphs: Sequence[DetectorGraph], targets: Sequence[Sequence[float]], n_epochs: int) -> None:
        \doc

^sylvix_decoder_v3\.GNNPredecoder\.(learning_rate|l2_lambda)$:
    @property
    def \1(self) -> float: ...
    @\1.setter
    def \1(self, value: float) -> None: ...

^sylvix_decoder_v3\.[A-Za-z]+\.(save_weights|load_weights)$:
    def \1(self, path: str) -> None:
        \doc

^sylvix_decoder_v3\.GNNTrainer\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int, error_rate: float) -> None: ...

^sylvix_decoder_v3\.GNNTrainer\.train$:
    def train(self, gnn: GNNPredecoder, n_samples: int, n_epochs: int) -> float:
        \doc

^sylvix_decoder_v3\.GNNTrainer\.train_bp$:
    def train_bp(self, gnn: GNNPredecoder, n_samples: int, n_epochs: int, max_bp_iter: int) -> float:
        \doc

^sylvix_decoder_v3\.GNNTrainer\.generate_dataset$:
    def generate_dataset(self, n_samples: int) -> int:
        \doc

^sylvix_decoder_v3\.LERBenchmark\.__prefix__$:
    def __init__(self) -> None: ...

^sylvix_decoder_v3\.LERBenchmark\.run_all$:
    def run_all(self) -> str:
        \doc

^sylvix_decoder_v3\.BenchmarkSuite\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None, n_samples: int | None, seed: int | None, phys_error: float | None = None) -> None: ...

^sylvix_decoder_v3\.BenchmarkSuite\.run$:
    def run(self) -> str:
        \doc

# The command line's own hooks stay out of the typed interface.
^sylvix_decoder_v3\.(LERBenchmark|BenchmarkSuite)\._[a-z_]+$:

^sylvix_decoder_v3\.HybridDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, check_positions: Sequence[tuple[float, float]] | None = None, check_types: Sequence[int] | None = None, base_weights: Sequence[float] | None = None, gnn_hidden_size: int | None = None, gnn_n_layers: int | None = None) -> None: ...

^sylvix_decoder_v3\.HybridDecoder\.(decode_hybrid|decode_heuristic|decode_standard)$:
    def \1(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.HybridDecoder\.(batch_decode_hybrid|batch_decode_standard)$:
    def \1(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.HybridDecoder\.train$:
    def train(self, n_samples: int, n_epochs: int, error_rate: float) -> float:
        \doc

^sylvix_decoder_v3\.HybridDecoder\.train_bp$:
    def train_bp(self, n_samples: int, n_epochs: int, error_rate: float, max_bp_iter: int) -> float:
        \doc

^sylvix_decoder_v3\.NeuralPredecoder\.__prefix__$:
    def __init__(self, n_input: int, n_output: int, n_hidden1: int | None, n_hidden2: int | None) -> None: ...

^sylvix_decoder_v3\.NeuralPredecoder\.train$:
    def train(self, syndromes: numpy.typing.NDArray[numpy.uint8], corrections: numpy.typing.NDArray[numpy.uint8], n_epochs: int, learning_rate: float) -> None:
        \doc

^sylvix_decoder_v3\.NeuralPredecoder\.predict$:
    def predict(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.float64]:
        \doc

^sylvix_decoder_v3\.NeuralPredecoder\.(n_input|n_output|n_hidden1|n_hidden2)$:
    @property
    def \1(self) -> int: ...

# ---- Union-Find classes ----
^sylvix_decoder_v3\.(UnionFindDecoder|FastUnionFindDecoder)\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, hyperedge_policy: str | None = None, edge_weights: Sequence[float] | None = None) -> None: ...

^sylvix_decoder_v3\.(BatchDecoder|CPUBatchDecoder)\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, edge_weights: Sequence[float] | None = None) -> None: ...

^sylvix_decoder_v3\.[A-Za-z]+\.decode$:
    def decode(self, syndrome: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.[A-Za-z]+\.decode_into$:
    def decode_into(self, syndrome: numpy.typing.NDArray[numpy.uint8], correction: numpy.typing.NDArray[numpy.uint8]) -> None:
        \doc

^sylvix_decoder_v3\.[A-Za-z]+\.(batch_decode|parallel_batch_decode|batch_decode_simd|batch_decode_pooled|batch_decode_par)$:
    def \1(self, syndromes: numpy.typing.NDArray[numpy.uint8]) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.[A-Za-z]+\.parallel_batch_decode_into$:
    def parallel_batch_decode_into(self, syndromes: numpy.typing.NDArray[numpy.uint8], corrections: numpy.typing.NDArray[numpy.uint8]) -> None:
        \doc

^sylvix_decoder_v3\.[A-Za-z]+\.decode_batch_flat$:
    def decode_batch_flat(self, syndromes: numpy.typing.NDArray[numpy.uint8], num_shots: int, stride: int) -> numpy.typing.NDArray[numpy.uint8]:
        \doc

^sylvix_decoder_v3\.[A-Za-z]+\.decode_batch_into_flat$:
    def decode_batch_into_flat(self, syndromes: numpy.typing.NDArray[numpy.uint8], num_shots: int, stride: int, corrections: numpy.typing.NDArray[numpy.uint8]) -> None:
        \doc

^sylvix_decoder_v3\.[A-Za-z]+\.set_edge_weights$:
    \from collections.abc import Sequence
    def set_edge_weights(self, edge_weights: Sequence[float]) -> None:
        \doc

^sylvix_decoder_v3\.[A-Za-z]+\.(n_qubits|n_checks)$:
    @property
    def \1(self) -> int: ...

^sylvix_decoder_v3\.[A-Za-z]+\.is_weighted$:
    @property
    def is_weighted(self) -> bool:
        \doc

# ---- GPU ----
^sylvix_decoder_v3\.cuda_is_available$:
    def cuda_is_available() -> bool: ...

^sylvix_decoder_v3\.CUDABatchDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None = None, edge_weights: Sequence[float] | None = None) -> None: ...

^sylvix_decoder_v3\.CUDABatchDecoder\.reset$:
    def reset(self) -> None: ...

^sylvix_decoder_v3\.CUDABatchDecoder\.is_available$:
    @staticmethod
    def is_available() -> bool: ...

^sylvix_decoder_v3\.CUDABatchDecoder\.device_name$:
    @property
    def device_name(self) -> str: ...

^sylvix_decoder_v3\.CUDABatchDecoder\.compute_capability$:
    @property
    def compute_capability(self) -> tuple[int, int]: ...

^sylvix_decoder_v3\.CUDABatchDecoder\.(consecutive_failures|total_failures|gpu_recoveries)$:
    @property
    def \1(self) -> int: ...

^sylvix_decoder_v3\.CUDABatchDecoder\.is_degraded$:
    @property
    def is_degraded(self) -> bool: ...

^sylvix_decoder_v3\.CUDABpOsdDecoder\.__prefix__$:
    \from collections.abc import Sequence
    def __init__(self, check_to_qubits: Sequence[Sequence[int]], n_qubits: int | None, error_rate: float) -> None: ...
