"""Model components."""

from vexo_inference.component.dm_component import DMComponent
from vexo_inference.component.em_component import EMComponent
from vexo_inference.component.lm_component import LMComponent, LMComponentSlot

__all__ = ["DMComponent", "EMComponent", "LMComponent", "LMComponentSlot"]
