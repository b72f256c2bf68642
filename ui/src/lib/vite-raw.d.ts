declare module "*.json.in?raw" {
  const text: string;
  export default text;
}
