// The graph on a canvas through react-force-graph-2d. Loaded lazily: the library touches the canvas and
// window as soon as it is imported.
import ForceGraph2D from "react-force-graph-2d";
import { paintGraphNode, type GraphLink, type GraphNode, type ProvenanceGraph } from "./graph";
import { linkColour, linkHover, linkParticles, linkWidth, nodeHover, paintPointerArea, RENDERER_SETTINGS } from "./renderer";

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
      nodeLabel={nodeHover}
      linkLabel={linkHover}
      linkColor={linkColour}
      linkWidth={linkWidth}
      linkDirectionalParticles={linkParticles}
    />
  );
}
