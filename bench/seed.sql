-- Benchmark data: :n due recurring jobs and :m one-time billing groups with
-- due milestones for one organisation, as many jobs again that are not due,
-- three sent or paid invoices of earlier months per job, and a second
-- organisation of the same size, so the planner sees tables of real size.
\set org '\'0b0b0b0b-0000-4000-8000-000000000001\''
\set other '\'0b0b0b0b-0000-4000-8000-000000000002\''

INSERT INTO jobs (org_id, client_id, title, billing_type, recurring_amount_cents, currency,
                  billing_cycle, agreed_fee_cents, is_locked, status, next_billing_on)
SELECT :org, gen_random_uuid(), 'Retainer ' || g, 'recurring', 100000 + (g % 50) * 1000, 'INR',
       CASE WHEN g % 4 = 0 THEN 'Quarterly' ELSE 'Monthly' END, 60000000, false, 'active',
       current_date - (g % 20)
FROM generate_series(1, :n) g;

-- Not due: in the future, locked, or paused.
INSERT INTO jobs (org_id, client_id, title, billing_type, recurring_amount_cents, currency,
                  billing_cycle, agreed_fee_cents, is_locked, status, next_billing_on)
SELECT :org, gen_random_uuid(), 'Retainer (not due) ' || g, 'recurring', 150000, 'INR', 'Monthly',
       60000000, g % 3 = 1, CASE WHEN g % 3 = 2 THEN 'paused' ELSE 'active' END,
       current_date + 1 + g % 25
FROM generate_series(1, :n) g;

-- One-time engagements billed by milestone: two of three milestones are due.
WITH engagement AS (
  INSERT INTO jobs (org_id, client_id, title, billing_type, currency, agreed_fee_cents, status)
  SELECT :org, gen_random_uuid(), 'Engagement ' || g, 'one-time', 'INR', 9000000, 'active'
  FROM generate_series(1, :m) g
  RETURNING id, org_id
)
INSERT INTO engagement_letter_billing_groups (org_id, job_id, name, services_json, milestones_json)
SELECT org_id, id, 'Statutory audit',
       '[{"service_key":"audit","service_title":"Audit","price_cents":6000000},'
       ' {"service_key":"tax","service_title":"Tax return","price_cents":2500000},'
       ' {"service_key":"travel","service_title":"Travel","price_cents":0}]',
       jsonb_build_array(
         jsonb_build_object('id', 'm1', 'label', 'Engagement signed', 'share', 30,
                            'due_date', to_char(current_date - 30, 'YYYY-MM-DD')),
         jsonb_build_object('id', 'm2', 'label', 'Fieldwork', 'share', 40,
                            'due_date', to_char(current_date - 1, 'YYYY-MM-DD')),
         jsonb_build_object('id', 'm3', 'label', 'Report', 'share', 30,
                            'due_date', to_char(current_date + 30, 'YYYY-MM-DD')))
FROM engagement;

-- The other organisation.
INSERT INTO jobs (org_id, client_id, title, billing_type, recurring_amount_cents, currency,
                  billing_cycle, agreed_fee_cents, is_locked, status, next_billing_on)
SELECT :other, gen_random_uuid(), 'Other retainer ' || g, 'recurring', 120000, 'INR', 'Monthly',
       60000000, false, 'active', current_date - 1
FROM generate_series(1, 2 * :n) g;

-- History: three invoices per recurring job from earlier months.
INSERT INTO invoices (org_id, client_id, job_id, invoice_no, period, amount_cents, currency,
                      raised_on, status, billing_trigger, line_description, invoice_kind)
SELECT j.org_id, j.client_id, j.id, 'INV-H' || k || '-' || left(j.id::text, 8),
       to_char(current_date - 31 * k, 'YYYY-MM'), j.recurring_amount_cents, 'INR',
       current_date - 31 * k, (CASE WHEN k = 1 THEN 'sent' ELSE 'paid' END)::invoice_status,
       j.billing_cycle, 'Professional fees', 'periodic'
FROM jobs j CROSS JOIN generate_series(1, 3) k
WHERE j.billing_type = 'recurring';

VACUUM ANALYZE;
