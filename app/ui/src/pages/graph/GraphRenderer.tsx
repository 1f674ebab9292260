// The graph on a canvas through react-force-graph-2d. Loaded lazily: the library touches the canvas and
// window as soon as it is imported.
import ForceGraph2D from "react-force-graph-2d";
import { paintGraphNode, type GraphLink, type GraphNode, type ProvenanceGraph } from "./graph";
import { linkColour, linkHover, linkParticles, linkWidth, nodeHover, paintPointerArea, RENDERER_SETTINGS, type LinkState } from "./renderer";

// The wrapper's types name only texts and React elements as tooltips; the renderer shows a DOM element as it is.
const nodeTooltip = nodeHover as unknown as (n: GraphNode) => string;
const linkTooltip = linkHover as unknown as (l: LinkState) => string;

export default function GraphRenderer({ graph, width, height }: { graph: ProvenanceGraph; width: number; height: number }) {
  // Every accessor is a module-level constant: a changed prop would make the renderer lay the graph out again.
  return (
    <ForceGraph2D<GraphNode, GraphLink>
      graphData={graph}
      width={width}
      height={height}
      {...RENDERER_SETTINGS}
      nodeCanvasObject={paintGraphNode}
      nodePointerAreaPaint={paintPointerArea}
      nodeLabel={nodeTooltip}
      linkLabel={linkTooltip}
      linkColor={linkColour}
      linkWidth={linkWidth}
      linkDirectionalParticles={linkParticles}
    />
  );
}
