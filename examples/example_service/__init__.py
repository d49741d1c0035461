"""An example host service built from vorn_core plug-ins."""
