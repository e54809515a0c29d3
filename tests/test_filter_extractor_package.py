"""The query-understanding package surfaces: vexo_retrieval.filter_extractor and
vexo_retrieval.retrieval_parameter_extractor."""

from __future__ import annotations

FILTER_ALL = [
    "ExtractorRule",
    "FieldDescriptor",
    "FieldExtractionRule",
    "FieldKey",
    "FilterExtractionResult",
    "LMFilterExtractor",
    "MetadataCatalog",
    "RuleBasedFilterConfig",
    "RuleBasedFilterExtractor",
]


def test_filter_extractor_package(run_py_json):
    out = run_py_json(
        """
        import json, sys
        import vexo_retrieval
        root_only = not any(m.startswith('vexo_retrieval.filter_extractor') for m in sys.modules)
        import vexo_retrieval.filter_extractor.schema
        loaded = sorted(m for m in sys.modules if m.startswith('vexo_retrieval.filter_extractor'))
        ns = {}
        exec('from vexo_retrieval.filter_extractor import *', ns)
        errors = []
        for name in ('BaseFilterExtractor', 'RetrieverParams', 'VectorRetrieverParams'):
            try:
                exec(f'from vexo_retrieval.filter_extractor import {name}', {})
            except ImportError as e:
                errors.append(name)
        from vexo_retrieval.filter_extractor.filter_extractor import BaseFilterExtractor
        from vexo_retrieval.filter_extractor.schema import RetrieverParams, RetrieverParamsType, VectorRetrieverParams
        import vexo_retrieval.filter_extractor as p
        print(json.dumps({
            "root_only": root_only,
            "loaded": loaded,
            "inference": "vexo_inference" in sys.modules,
            "star": sorted(k for k in ns if k != '__builtins__'),
            "all": p.__all__,
            "errors": errors,
            "same": p.RuleBasedFilterExtractor is sys.modules[
                'vexo_retrieval.filter_extractor.rule_based_filter_extractor'].RuleBasedFilterExtractor,
        }))
        """
    )
    assert out["root_only"] is True
    assert out["loaded"] == [
        "vexo_retrieval.filter_extractor",
        "vexo_retrieval.filter_extractor.filter_extractor",
        "vexo_retrieval.filter_extractor.lm_filter_extractor",
        "vexo_retrieval.filter_extractor.rule_based_filter_extractor",
        "vexo_retrieval.filter_extractor.schema",
    ]
    assert out["inference"] is True
    assert out["all"] == FILTER_ALL and out["star"] == FILTER_ALL
    assert out["errors"] == ["BaseFilterExtractor", "RetrieverParams", "VectorRetrieverParams"]
    assert out["same"] is True


def test_retrieval_parameter_extractor_package(run_py_json):
    out = run_py_json(
        """
        import json, sys
        import vexo_retrieval.retrieval_parameter_extractor as p
        loaded = sorted(m for m in sys.modules if m.startswith('vexo_retrieval.retrieval_parameter_extractor'))
        ns = {}
        exec('from vexo_retrieval.retrieval_parameter_extractor import *', ns)
        try:
            from vexo_retrieval.retrieval_parameter_extractor import BaseRetrievalParameterExtractor
            base_error = None
        except ImportError as e:
            base_error = type(e).__name__
        from vexo_retrieval.retrieval_parameter_extractor.validator import default_pydantic_rules
        after = sorted(m for m in sys.modules if m.startswith('vexo_retrieval.retrieval_parameter_extractor'))
        print(json.dumps({
            "loaded": loaded,
            "after": after,
            "star": sorted(k for k in ns if k != '__builtins__'),
            "all": p.__all__,
            "base_error": base_error,
            "jsonschema": "jsonschema" in sys.modules,
            "filter": any(m.startswith('vexo_retrieval.filter_extractor') for m in sys.modules),
        }))
        """
    )
    assert out["loaded"] == [
        "vexo_retrieval.retrieval_parameter_extractor",
        "vexo_retrieval.retrieval_parameter_extractor.lm_based_retrieval_parameter_extractor",
        "vexo_retrieval.retrieval_parameter_extractor.retrieval_parameter_extractor",
    ]
    assert out["after"] == out["loaded"] + [
        "vexo_retrieval.retrieval_parameter_extractor.validator",
        "vexo_retrieval.retrieval_parameter_extractor.validator.default_pydantic_rules",
    ]
    assert out["star"] == ["LMBasedRetrievalParameterExtractor"] == out["all"]
    assert out["base_error"] == "ImportError"
    assert out["jsonschema"] is True and out["filter"] is False
