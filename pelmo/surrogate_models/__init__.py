"""Surrogate models; ``quelvin`` is the native core of the inverse-distance-weighting model."""
