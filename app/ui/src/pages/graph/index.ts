export { GraphPage, GraphPage as ProvenanceGraphPage } from "./GraphPage";
